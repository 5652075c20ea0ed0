# The tests in tests/tools drive the built tool, install the build tree and
# pack it: tell them where everything is. Without the tool they build all
# the same and skip themselves.
if(NOT QELRTP_BUILD_TESTS)
  return()
endif()
find_package(PkgConfig REQUIRED)
pkg_check_modules(QELRTP_TEST_SNDFILE REQUIRED IMPORTED_TARGET sndfile)
# The tests encode the streams they craft as the tool decodes them.
pkg_check_modules(QELRTP_TEST_SPANDSP REQUIRED IMPORTED_TARGET spandsp)

# Consumers built against the installed tree link the same sanitizer runtime.
set(tool_test_sanitize_flags "")
if(QELRTP_SANITIZE)
  set(tool_test_sanitize_flags "-fsanitize=${QELRTP_SANITIZE}")
endif()

file(GLOB tool_tests CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/tools/*_test.cpp)
foreach(source ${tool_tests})
  get_filename_component(name ${source} NAME_WE)
  if(NOT TARGET tools_${name})
    continue()
  endif()
  target_link_libraries(tools_${name} PRIVATE PkgConfig::QELRTP_TEST_SNDFILE PkgConfig::QELRTP_TEST_SPANDSP)
  if(TARGET qelrtp_tool)
    add_dependencies(tools_${name} qelrtp_tool)
    target_compile_definitions(tools_${name} PRIVATE
      QELRTP_TOOL="$<TARGET_FILE:qelrtp_tool>"
      QELRTP_BUILD_DIR="${PROJECT_BINARY_DIR}"
      QELRTP_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
      QELRTP_CMAKE="${CMAKE_COMMAND}"
      QELRTP_CPACK="${CMAKE_CPACK_COMMAND}"
      QELRTP_GENERATOR="${CMAKE_GENERATOR}"
      QELRTP_C_COMPILER="${CMAKE_C_COMPILER}"
      QELRTP_CXX_COMPILER="${CMAKE_CXX_COMPILER}"
      QELRTP_SANITIZE_FLAGS="${tool_test_sanitize_flags}")
  endif()
endforeach()

# The address parsing is tested as a unit: its sources are compiled into its test.
if(TARGET tools_endpoint_test)
  target_sources(tools_endpoint_test PRIVATE ${PROJECT_SOURCE_DIR}/tools/endpoint.cpp
                                             ${PROJECT_SOURCE_DIR}/tools/tool_error.cpp)
  target_include_directories(tools_endpoint_test PRIVATE ${PROJECT_SOURCE_DIR}/tools)
endif()
