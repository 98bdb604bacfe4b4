# Which package each installed file belongs to. Every install rule names one
# of four components, and the Debian packages are made one per component
# (cmake/package.cmake):
#
#   helper  mivo-ptp-helper       the helper, its manual page, the documentation
#   tools   mivo-ptp-tools        the commands in bin/ and their manual pages
#   lib     libmivo-ptp-client0   the shared library (runtime only)
#   dev     libmivo-ptp-dev       headers, static library, CMake and pkg-config
#                                 files, the examples
#
# A rule that names no component belongs to `tools`: a new command installed
# with a plain install(TARGETS name RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}),
# and its section-1 page added to MIVO_MAN_PAGES (docs/man), land in
# mivo-ptp-tools without anything else to change.
set(MIVO_COMPONENTS helper tools lib dev)
set(CMAKE_INSTALL_DEFAULT_COMPONENT_NAME tools)
set(MIVO_PACKAGE_helper mivo-ptp-helper)
set(MIVO_PACKAGE_tools mivo-ptp-tools)
set(MIVO_PACKAGE_lib libmivo-ptp-client${PROJECT_VERSION_MAJOR})
set(MIVO_PACKAGE_dev libmivo-ptp-dev)

option(MIVO_DEBIAN "Install the files of the Debian packages (per-package documentation directories, copyright, changelog.gz)" OFF)

# Debian keeps each package's documentation under its own name; any other
# install has one directory for all of it.
foreach(component IN LISTS MIVO_COMPONENTS)
  if(MIVO_DEBIAN)
    set(MIVO_DOCDIR_${component} ${CMAKE_INSTALL_DATAROOTDIR}/doc/${MIVO_PACKAGE_${component}})
  else()
    set(MIVO_DOCDIR_${component} ${CMAKE_INSTALL_DOCDIR})
  endif()
endforeach()
