# The API reference: Doxygen over the public headers and the guide, with
# warnings as errors, so that an exported function without documentation
# fails the `docs` target.
find_package(Doxygen)
if(DOXYGEN_FOUND)
  set(QELRTP_DOCS_OUTPUT ${PROJECT_BINARY_DIR}/docs)
  configure_file(${PROJECT_SOURCE_DIR}/docs/Doxyfile.in ${QELRTP_DOCS_OUTPUT}/Doxyfile @ONLY)
  add_custom_target(docs
    COMMAND ${CMAKE_COMMAND} -E make_directory ${QELRTP_DOCS_OUTPUT}
    COMMAND ${DOXYGEN_EXECUTABLE} ${QELRTP_DOCS_OUTPUT}/Doxyfile
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
    COMMENT "Building the API reference in ${QELRTP_DOCS_OUTPUT}/html"
    VERBATIM)
endif()

# The reference is also a test, so that the suite fails when an exported
# function loses its documentation.
option(QELRTP_TEST_DOCS "Build the API reference as part of the tests" ON)
if(DOXYGEN_FOUND AND QELRTP_BUILD_TESTS AND QELRTP_TEST_DOCS)
  add_test(NAME docs_api_reference COMMAND ${DOXYGEN_EXECUTABLE} ${QELRTP_DOCS_OUTPUT}/Doxyfile
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR})
endif()
