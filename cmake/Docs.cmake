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
