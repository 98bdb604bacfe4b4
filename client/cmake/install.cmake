# Installation of the client library: the shared library alone in component
# lib (the runtime package); in component dev the static one, the headers,
# the exported targets (mivo::client shared, mivo::client_static), the
# package configuration with its version file for find_package(mivo_ptp
# <version> CONFIG), mivo-ptp.pc for pkg-config and the examples.
include(CMakePackageConfigHelpers)

set(mivo_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/mivo_ptp)

install(TARGETS mivo_ptp_client mivo_ptp_client_shared EXPORT mivo_ptp_targets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT lib NAMELINK_COMPONENT dev
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
mivo_install_ldconfig()
install(DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/include/ ${CMAKE_CURRENT_SOURCE_DIR}/wire/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
  COMPONENT dev)
install(EXPORT mivo_ptp_targets NAMESPACE mivo:: FILE mivo_ptpTargets.cmake
  DESTINATION ${mivo_cmake_dir} COMPONENT dev)

# The files made for the install wait in a folder of their own, so that
# nobody takes them for the build tree's package (below).
set(mivo_for_install ${CMAKE_CURRENT_BINARY_DIR}/for-install)
configure_package_config_file(${CMAKE_CURRENT_SOURCE_DIR}/cmake/mivo_ptpConfig.cmake.in
  ${mivo_for_install}/mivo_ptpConfig.cmake INSTALL_DESTINATION ${mivo_cmake_dir}
  PATH_VARS MIVO_HELPER_INSTALL_DIR)
# 0.x releases make no promise between minor versions.
write_basic_package_version_file(${mivo_for_install}/mivo_ptpConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMinorVersion)
install(FILES ${mivo_for_install}/mivo_ptpConfig.cmake
              ${mivo_for_install}/mivo_ptpConfigVersion.cmake
  DESTINATION ${mivo_cmake_dir} COMPONENT dev)

# The build tree as a package, for an application built against it without
# an install: find_package(mivo_ptp CONFIG) with CMAKE_PREFIX_PATH=<build>
# (or mivo_ptp_DIR=<build>/mivo_ptp-build) gives the same targets, on the
# build tree's library and headers, and mivo_ptp_HELPER the build's helper.
set(mivo_build_package ${PROJECT_BINARY_DIR}/mivo_ptp-build)
export(EXPORT mivo_ptp_targets NAMESPACE mivo:: FILE ${mivo_build_package}/mivo_ptpTargets.cmake)
set(MIVO_BUILD_TREE_HELPER $<TARGET_FILE:mivo-ptp-helper>)
configure_file(${CMAKE_CURRENT_SOURCE_DIR}/cmake/mivo_ptpBuildTreeConfig.cmake.in
  ${mivo_build_package}/mivo_ptpConfig.cmake.in @ONLY)
file(GENERATE OUTPUT ${mivo_build_package}/mivo_ptpConfig.cmake
  INPUT ${mivo_build_package}/mivo_ptpConfig.cmake.in)
write_basic_package_version_file(${mivo_build_package}/mivo_ptpConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMinorVersion)

# mivo-ptp.pc names absolute directories, so that pkg-config prints them as
# a compiler wants them (and leaves out the system's own, -I/usr/include).
# They are those of the prefix actually installed to, which `cmake --install
# --prefix` may choose after configuring: the file is written at install time.
set(mivo_pc ${mivo_for_install}/mivo-ptp.pc)
install(CODE "
  set(PROJECT_VERSION ${PROJECT_VERSION})
  set(MIVO_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
  cmake_path(NORMAL_PATH MIVO_PC_PREFIX)
  string(REGEX REPLACE \"(.)/$\" \"\\\\1\" MIVO_PC_PREFIX \"\${MIVO_PC_PREFIX}\")
  set(MIVO_PC_LIBDIR ${CMAKE_INSTALL_LIBDIR})
  set(MIVO_PC_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR})
  set(MIVO_PC_HELPER_DIR ${MIVO_HELPER_INSTALL_DIR})
  foreach(dir MIVO_PC_LIBDIR MIVO_PC_INCLUDEDIR MIVO_PC_HELPER_DIR)
    cmake_path(ABSOLUTE_PATH \${dir} BASE_DIRECTORY \"\${MIVO_PC_PREFIX}\" NORMALIZE)
  endforeach()
  configure_file(\"${CMAKE_CURRENT_SOURCE_DIR}/cmake/mivo-ptp.pc.in\" \"${mivo_pc}\" @ONLY)
" COMPONENT dev)
install(FILES ${mivo_pc} DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)

# The two examples of docs/protocol.md with the build files that make them
# from the installed library alone (the package test builds them there).
install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/example/mivo_ptp_example.c
              ${PROJECT_SOURCE_DIR}/tools/monitor/example/client_example.cpp
              ${CMAKE_CURRENT_SOURCE_DIR}/example/installed/Makefile
              ${CMAKE_CURRENT_SOURCE_DIR}/example/installed/CMakeLists.txt
              ${CMAKE_CURRENT_SOURCE_DIR}/example/installed/README
  DESTINATION ${MIVO_DOCDIR_dev}/examples COMPONENT dev)
