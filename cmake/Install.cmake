# Installation and packaging: the headers, the shared library with its
# SONAME links, a CMake package (find_package(qelrtp 4.3) gives
# qelrtp::qelrtp), a pkg-config file, the tool and its manual page, and
# through CPack one Debian package per install component: runtime
# (libqelrtp4), development (libqelrtp-dev) and tool (qelrtp-tools).
set(QELRTP_RUNTIME_PACKAGE libqelrtp${PROJECT_VERSION_MAJOR})
set(QELRTP_DEVELOPMENT_PACKAGE libqelrtp-dev)
set(QELRTP_TOOL_PACKAGE qelrtp-tools)
set(QELRTP_PACKAGE_CONTACT "qelrtp developers <qelrtp@qelrtp.invalid>")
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

install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/docs/host-guide.md
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${QELRTP_DEVELOPMENT_PACKAGE} COMPONENT development)

# Debian wants manual pages and changelogs gzip-compressed, without a name
# or time stamp in the header so that the packages build reproducibly.
function(qelrtp_gzip source compressed)
  add_custom_command(OUTPUT ${compressed}
    COMMAND gzip -9n -c ${source} > ${compressed}
    DEPENDS ${source} VERBATIM)
endfunction()
configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/changelog.in ${PROJECT_BINARY_DIR}/debian/changelog @ONLY)
set(QELRTP_CHANGELOG_GZ ${PROJECT_BINARY_DIR}/debian/changelog.gz)
qelrtp_gzip(${PROJECT_BINARY_DIR}/debian/changelog ${QELRTP_CHANGELOG_GZ})
set(qelrtp_compressed_files ${QELRTP_CHANGELOG_GZ})

# Every package carries the copyright and the changelog in its own doc
# directory; the list of components is the list of packages.
set(qelrtp_packaged_components "")
function(qelrtp_package component package)
  install(FILES ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/debian/copyright ${QELRTP_CHANGELOG_GZ}
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${component})
  set(qelrtp_packaged_components ${qelrtp_packaged_components} ${component} PARENT_SCOPE)
endfunction()
qelrtp_package(runtime ${QELRTP_RUNTIME_PACKAGE})
qelrtp_package(development ${QELRTP_DEVELOPMENT_PACKAGE})

if(TARGET qelrtp_tool)
  install(TARGETS qelrtp_tool RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tool)
  set(QELRTP_MANPAGE_GZ ${PROJECT_BINARY_DIR}/man/qelrtp.1.gz)
  qelrtp_gzip(${PROJECT_SOURCE_DIR}/docs/qelrtp.1 ${QELRTP_MANPAGE_GZ})
  list(APPEND qelrtp_compressed_files ${QELRTP_MANPAGE_GZ})
  install(FILES ${QELRTP_MANPAGE_GZ} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tool)
  qelrtp_package(tool ${QELRTP_TOOL_PACKAGE})
endif()
add_custom_target(qelrtp_compressed_docs ALL DEPENDS ${qelrtp_compressed_files})

include(${CMAKE_CURRENT_LIST_DIR}/Docs.cmake)
# The tool's tests install this tree and pack it, so they are wired up here,
# after every target exists.
include(${CMAKE_CURRENT_LIST_DIR}/ToolTests.cmake)

# The Debian packages. The runtime depends on the C and C++ runtimes and libsrtp2;
# the tool's codec and sound-file libraries go with the tool alone.
set(CPACK_PACKAGE_NAME qelrtp)
set(CPACK_PACKAGE_VENDOR "qelrtp developers")
set(CPACK_PACKAGE_CONTACT ${QELRTP_PACKAGE_CONTACT})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL ${qelrtp_packaged_components})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SOURCE qelrtp)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${QELRTP_RUNTIME_PACKAGE})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
# A program built against 4.y runs with any later 4.x.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
# dpkg refreshes the loader's cache through its trigger.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_LIST_DIR}/debian/triggers)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION "RTP/RTCP library with a C interface
RTP over UDP/IPv4, RTCP sessions with sender and receiver reports, and the
payload headers of G.711, G.722, G.723.1, G.728, G.729, H.261, H.263,
RFC 2833 and H.281, behind a flat, handle-based C interface.
This package holds the shared library.")

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME ${QELRTP_DEVELOPMENT_PACKAGE})
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "${QELRTP_RUNTIME_PACKAGE} (= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION "RTP/RTCP library with a C interface - development files
RTP over UDP/IPv4, RTCP sessions with sender and receiver reports, and the
payload headers of G.711, G.722, G.723.1, G.728, G.729, H.261, H.263,
RFC 2833 and H.281, behind a flat, handle-based C interface.
This package holds the headers, the CMake package (qelrtp::qelrtp), the
pkg-config file and the guide for hosts.")

set(CPACK_DEBIAN_TOOL_PACKAGE_NAME ${QELRTP_TOOL_PACKAGE})
set(CPACK_DEBIAN_TOOL_PACKAGE_SECTION net)
# shlibdeps finds the tool's own library in the build tree and knows no
# package for it: that dependency is named here.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR})
set(CPACK_DEBIAN_TOOL_PACKAGE_DEPENDS "${QELRTP_RUNTIME_PACKAGE} (>= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_TOOL_DESCRIPTION "command-line tool to send and receive audio over RTP
The qelrtp tool sends WAV files as G.711 or G.722 over RTP with RTCP,
receives RTP into WAV files with loss and jitter figures, and sends and
receives DTMF events.")
include(CPack)
