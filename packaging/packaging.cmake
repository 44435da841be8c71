# Installation and the Debian package (cpack -G DEB in the build tree).
#
# `cmake --install` follows CMAKE_INSTALL_PREFIX (/usr/local by default); the
# package always installs under /usr.  The unit names the program's path, so
# it is written at install time, from the prefix of that installation.  The
# logrotate file goes to /etc/logrotate.d whatever the prefix: logrotate reads
# no other folder.

include(GNUInstallDirs)

# cpack and `cmake --install` take the tree as it is built and never rebuild
# it first: the package test runs cpack while other tests run the programs.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

install(TARGETS braidhub RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})
install(TARGETS braidhubctl RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(TARGET braidpeer)
  install(TARGETS braidpeer RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

install(CODE "set(SBINDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_SBINDIR}\")
  configure_file(\"${CMAKE_SOURCE_DIR}/packaging/braidhub.service\"
                 \"${CMAKE_BINARY_DIR}/packaging/braidhub.service\" @ONLY)")
install(FILES ${CMAKE_BINARY_DIR}/packaging/braidhub.service DESTINATION lib/systemd/system)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/braidhub.logrotate DESTINATION /etc/logrotate.d RENAME braidhub)

file(GLOB EXAMPLE_FILES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/examples/*.ini ${CMAKE_SOURCE_DIR}/examples/*.txt)
install(FILES ${EXAMPLE_FILES} DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
if(EXISTS ${CMAKE_SOURCE_DIR}/examples/grafana)
  install(DIRECTORY ${CMAKE_SOURCE_DIR}/examples/grafana DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
endif()

foreach(page braidhub.8 braidhub.conf.5 braidhubctl.1 braidpeer.1)
  string(REGEX MATCH "[0-9]$" section ${page})
  install(FILES ${CMAKE_SOURCE_DIR}/doc/${page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
endforeach()

# Package version from the program's own version text ("15.11.2021 v1.4.20").
file(STRINGS ${CMAKE_SOURCE_DIR}/src/runtime/definitions.h SOFT_VERSION_LINE REGEX "define SOFT_VERSION ")
string(REGEX MATCH "v([0-9]+\\.[0-9]+\\.[0-9]+)" _ "${SOFT_VERSION_LINE}")
set(CPACK_PACKAGE_VERSION ${CMAKE_MATCH_1})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME braidhub)
set(CPACK_PACKAGE_VENDOR "braidhub")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "server end of a multi-link bonding tunnel")
# The long description, in lines of the width Debian's tools show.
string(CONCAT CPACK_PACKAGE_DESCRIPTION
  "braidhub admits client routers that reach it over up to eight WAN links\n"
  "at once (UDP and emulated TCP per link), puts their traffic back in order,\n"
  "rebuilds lost packets from parity, delivers it to local TUN/TAP devices,\n"
  "spreads the return traffic over the links and reports its state as JSON\n"
  "over HTTP.\n"
  ".\n"
  "This package holds the daemon with its systemd unit, the status tool\n"
  "braidhubctl and the reference client braidpeer.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES TRUE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "braidhub developers <braidhub@example.org>")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The shared libraries the programs load (checked against the built programs
# by the package test), and adduser for the maintainer scripts.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6 (>= 2.34), libssl3 (>= 3.0.0), libstdc++6 (>= 12), libgcc-s1, adduser")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "iproute2, logrotate")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_SOURCE_DIR}/packaging/debian/postinst ${CMAKE_SOURCE_DIR}/packaging/debian/prerm
    ${CMAKE_SOURCE_DIR}/packaging/debian/postrm ${CMAKE_SOURCE_DIR}/packaging/debian/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
include(CPack)
