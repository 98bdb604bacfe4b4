# The Debian packages, one per install component (cmake/components.cmake),
# made by CPack from what `cmake --install` puts under /usr. ./scripts/package
# drives it.
#
#   mivo-ptp-helper      the helper; its maintainer scripts create the group,
#                        register owner and mode, set the capabilities
#   mivo-ptp-tools       mivo-ptp-monitor, mivo-ptp-clock, every command in bin/,
#                        mivo-ptp-timed's unit, tmpfiles and sysusers entries
#   libmivo-ptp-client0  the shared library
#   libmivo-ptp-dev      headers, static library, CMake and pkg-config files,
#                        the examples
#
# Each replaces (and breaks) the single package `mivo-ptp` of 0.1.0 that held
# all of it, so that installing them over it is an upgrade.
#
# The helper's owner, mode and capabilities are not in the archive: the
# maintainer scripts give them (packaging/debian/postinst), so that
# `dpkg --verify` and upgrades see the plain file dpkg unpacked.
set(mivo_debian_dir ${PROJECT_SOURCE_DIR}/packaging/debian)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER
    "mivo-ptp-helper maintainers <maintainers@users.noreply.c-seed-11938917.example>")

if(MIVO_DEBIAN)
  if(MIVO_INSTALL_SETCAP)
    message(FATAL_ERROR "MIVO_DEBIAN and MIVO_INSTALL_SETCAP exclude each other: the package's postinst sets the capabilities")
  endif()
  # A native package (no Debian revision) has changelog.gz, compressed
  # without a time stamp (gzip -n); the date of its newest entry follows
  # SOURCE_DATE_EPOCH.
  string(TIMESTAMP MIVO_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
  configure_file(${mivo_debian_dir}/changelog.in ${CMAKE_BINARY_DIR}/changelog @ONLY)
  find_program(GZIP_EXECUTABLE gzip REQUIRED)
  add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/changelog.gz
    COMMAND ${GZIP_EXECUTABLE} -9n -c ${CMAKE_BINARY_DIR}/changelog > ${CMAKE_BINARY_DIR}/changelog.gz
    DEPENDS ${CMAKE_BINARY_DIR}/changelog)
  add_custom_target(mivo_debian_changelog ALL DEPENDS ${CMAKE_BINARY_DIR}/changelog.gz)
  # Every package carries both in its own documentation directory.
  foreach(component IN LISTS MIVO_COMPONENTS)
    install(FILES ${mivo_debian_dir}/copyright ${CMAKE_BINARY_DIR}/changelog.gz
      DESTINATION ${MIVO_DOCDIR_${component}} COMPONENT ${component})
  endforeach()
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME mivo-ptp)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${CPACK_DEBIAN_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
# Installed with DESTDIR under the real prefix, so that what is written at
# install time (mivo-ptp.pc) names /usr, not CPack's staging directory.
set(CPACK_SET_DESTDIR ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL ${MIVO_COMPONENTS})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Commands linked to the shared library (mivo-ptp-clock): dpkg-shlibdeps
# finds it in the build tree and leaves it out; the tools name the library
# package themselves.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_BINARY_DIR}/client)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(mivo_exact "(= ${PROJECT_VERSION})")
# The single package before the split; Breaks as well as Replaces, so that
# apt removes it instead of leaving a package whose files are gone.
set(mivo_single "mivo-ptp (<< 0.1.1~)")

foreach(component IN LISTS MIVO_COMPONENTS)
  string(TOUPPER ${component} C)
  set(CPACK_DEBIAN_${C}_PACKAGE_NAME ${MIVO_PACKAGE_${component}})
  set(CPACK_DEBIAN_${C}_PACKAGE_BREAKS "${mivo_single}")
  set(CPACK_DEBIAN_${C}_PACKAGE_REPLACES "${mivo_single}")
endforeach()

set(CPACK_DEBIAN_HELPER_PACKAGE_SECTION net)
# postinst: groupadd (passwd) and setcap (libcap2-bin).
set(CPACK_DEBIAN_HELPER_PACKAGE_DEPENDS "passwd, libcap2-bin")
set(CPACK_DEBIAN_HELPER_PACKAGE_SUGGESTS "mivo-ptp-tools, linuxptp")
set(CPACK_DEBIAN_HELPER_PACKAGE_CONTROL_EXTRA
  ${mivo_debian_dir}/postinst ${mivo_debian_dir}/postrm)
set(CPACK_COMPONENT_HELPER_DESCRIPTION "PTP (IEEE 1588) over UDP/IPv4 for unprivileged processes
mivo-ptp-helper binds the PTP event and general ports on the chosen
interfaces, drops its rights and relays PTP messages between the network
and the unprivileged main process that started it, with monotonic receive
and send times. Only members of the group mivo-ptp may start it.")

set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION net)
# prerm: the running mivo-ptp-timed instances stopped; postrm: userdel
# (passwd) of mivo-ptp-timed's user, which postinst makes
# from its sysusers.d file along with the tmpfiles.d directory.
set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS
  "mivo-ptp-helper ${mivo_exact}, libmivo-ptp-client${PROJECT_VERSION_MAJOR} ${mivo_exact}, passwd")
set(CPACK_DEBIAN_TOOLS_PACKAGE_CONTROL_EXTRA
  ${mivo_debian_dir}/tools/postinst ${mivo_debian_dir}/tools/prerm ${mivo_debian_dir}/tools/postrm)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SUGGESTS "linuxptp")
set(CPACK_COMPONENT_TOOLS_DESCRIPTION "commands on mivo-ptp-helper: a PTP monitor and clock
mivo-ptp-monitor starts mivo-ptp-helper, shows the PTP traffic it relays and
the masters it hears, and, as an end-to-end slave that steers nothing,
measures the path delay and the offset to the best master. mivo-ptp-clock
prints the client library's clock, following the best master. mivo-ptp-timed
runs that clock as a daemon (a systemd template unit per instance) and
publishes it to a time page that any process reads without a system call.")

set(CPACK_DEBIAN_LIB_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_LIB_PACKAGE_RECOMMENDS "mivo-ptp-helper")
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
# The shared library in the public directory needs the ldconfig trigger, and
# no maintainer script that calls ldconfig besides.
set(CPACK_DEBIAN_LIB_PACKAGE_CONTROL_EXTRA ${mivo_debian_dir}/triggers)
set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/deb_triggers_only.cmake)
set(CPACK_COMPONENT_LIB_DESCRIPTION "client library of mivo-ptp-helper
The shared library a main process links to start mivo-ptp-helper, decode
its frames and log records and encode frames for it (C++ and C API).")

set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
# The static archive calls into {fmt}, and both the CMake and the pkg-config
# files ask for it; the CMake file also names the installed helper.
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS
  "libmivo-ptp-client${PROJECT_VERSION_MAJOR} ${mivo_exact}, mivo-ptp-helper ${mivo_exact}, libfmt-dev")
set(CPACK_COMPONENT_DEV_DESCRIPTION "client library of mivo-ptp-helper (development files)
Headers (C++23 and C), the static library, the CMake package mivo_ptp and
the pkg-config file mivo-ptp of the client library of mivo-ptp-helper, and
two example main processes in /usr/share/doc/libmivo-ptp-dev/examples.")
include(CPack)
