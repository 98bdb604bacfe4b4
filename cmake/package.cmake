# The Debian package mivo-ptp_<version>_amd64.deb, made by CPack from what
# `cmake --install` puts under /usr: helper, monitor, client library (shared
# and static), headers, CMake and pkg-config files, documentation and
# whatever else has an install rule (man pages). ./scripts/package drives it.
#
# The helper's owner, mode and capabilities are not in the archive: the
# maintainer scripts give them (packaging/debian/postinst), so that
# `dpkg --verify` and upgrades see the plain file dpkg unpacked.
option(MIVO_DEBIAN "Install the files of the Debian package (copyright, changelog.gz)" OFF)

set(mivo_debian_dir ${PROJECT_SOURCE_DIR}/packaging/debian)

if(MIVO_DEBIAN)
  if(MIVO_INSTALL_SETCAP)
    message(FATAL_ERROR "MIVO_DEBIAN and MIVO_INSTALL_SETCAP exclude each other: the package's postinst sets the capabilities")
  endif()
  install(FILES ${mivo_debian_dir}/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})
  # A native package (no Debian revision) has changelog.gz, compressed
  # without a time stamp (gzip -n); its date follows SOURCE_DATE_EPOCH.
  string(TIMESTAMP MIVO_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER
      "mivo-ptp-helper maintainers <maintainers@users.noreply.c-seed-11938917.example>")
  configure_file(${mivo_debian_dir}/changelog.in ${CMAKE_BINARY_DIR}/changelog @ONLY)
  find_program(GZIP_EXECUTABLE gzip REQUIRED)
  add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/changelog.gz
    COMMAND ${GZIP_EXECUTABLE} -9n -c ${CMAKE_BINARY_DIR}/changelog > ${CMAKE_BINARY_DIR}/changelog.gz
    DEPENDS ${CMAKE_BINARY_DIR}/changelog)
  add_custom_target(mivo_debian_changelog ALL DEPENDS ${CMAKE_BINARY_DIR}/changelog.gz)
  install(FILES ${CMAKE_BINARY_DIR}/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME mivo-ptp)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "mivo-ptp-helper maintainers <maintainers@users.noreply.c-seed-11938917.example>")
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
# postinst: groupadd (passwd) and setcap (libcap2-bin). Building against the
# static library or the C++ headers needs {fmt}'s development files.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "passwd, libcap2-bin")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "libfmt-dev")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "linuxptp")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "PTP (IEEE 1588) over UDP/IPv4 for unprivileged processes")
# CPack puts the summary as the synopsis line, then this text, indented; an
# empty line becomes the paragraph separator.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "mivo-ptp-helper binds the PTP event and general ports on the chosen
interfaces, drops its rights and relays PTP messages between the network
and the unprivileged main process that started it, with monotonic receive
and send times. Only members of the group mivo-ptp may start it.

The package also holds mivo-ptp-monitor, which shows the traffic and
measures the path delay to a master, and the client library (C++ and C
API, shared and static) with its CMake and pkg-config files.")
# The shared library in the public directory needs the ldconfig trigger.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${mivo_debian_dir}/postinst ${mivo_debian_dir}/postrm ${mivo_debian_dir}/triggers)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
