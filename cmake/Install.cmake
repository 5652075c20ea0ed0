# Installation and packaging: the headers, the shared library with its
# SONAME links, a CMake package (find_package(qelrtp 4.2) gives
# qelrtp::qelrtp), a pkg-config file, the tool, and a Debian package of all
# of it through CPack.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(QELRTP_CMAKE_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/qelrtp)

file(GLOB qelrtp_public_headers ${PROJECT_SOURCE_DIR}/include/*.h)
install(FILES ${qelrtp_public_headers} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT development)

install(TARGETS qelrtp EXPORT qelrtpTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT development
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(EXPORT qelrtpTargets NAMESPACE qelrtp:: DESTINATION ${QELRTP_CMAKE_PACKAGE_DIR} COMPONENT development)

configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/qelrtpConfig.cmake.in
  ${PROJECT_BINARY_DIR}/qelrtpConfig.cmake INSTALL_DESTINATION ${QELRTP_CMAKE_PACKAGE_DIR})
# 4.x releases keep the interface: any 4.y asks for at most this version.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/qelrtpConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/qelrtpConfig.cmake ${PROJECT_BINARY_DIR}/qelrtpConfigVersion.cmake
  DESTINATION ${QELRTP_CMAKE_PACKAGE_DIR} COMPONENT development)

# The .pc file finds the prefix from its own place, so an installed tree can be moved.
file(RELATIVE_PATH QELRTP_PC_PREFIX_FROM_PCFILEDIR
  /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
string(REGEX REPLACE "/$" "" QELRTP_PC_PREFIX_FROM_PCFILEDIR "${QELRTP_PC_PREFIX_FROM_PCFILEDIR}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/qelrtp.pc.in ${PROJECT_BINARY_DIR}/qelrtp.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/qelrtp.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT development)

if(TARGET qelrtp_tool)
  install(TARGETS qelrtp_tool RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tool)
endif()

install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/docs/host-guide.md
  DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT development)

include(${CMAKE_CURRENT_LIST_DIR}/Docs.cmake)
# The tool's tests install this tree and pack it, so they are wired up here,
# after every target exists.
include(${CMAKE_CURRENT_LIST_DIR}/ToolTests.cmake)

# One Debian package with the library, its development files and the tool.
set(CPACK_PACKAGE_NAME qelrtp)
set(CPACK_PACKAGE_VENDOR "qelrtp developers")
set(CPACK_PACKAGE_CONTACT "qelrtp developers <qelrtp@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "RTP/RTCP library with a C interface, and the qelrtp tool")
set(CPACK_PACKAGE_DESCRIPTION
  "RTP over UDP/IPv4, RTCP sessions with sender and receiver reports, and the payload headers of G.711, G.722, G.723.1, G.728, G.729, H.261, H.263, RFC 2833 and H.281. The qelrtp tool sends and receives audio with it.")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_GENERATOR DEB)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, libstdc++6, libspandsp2, libsndfile1, libsamplerate0")
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_STRIP_FILES OFF)
include(CPack)
