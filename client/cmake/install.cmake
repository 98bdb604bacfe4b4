# Installation of the client library: both libraries and the headers, the
# exported targets (mivo::client shared, mivo::client_static), the package
# configuration with its version file for find_package(mivo_ptp <version>
# CONFIG), and mivo-ptp.pc for pkg-config.
include(CMakePackageConfigHelpers)

set(mivo_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/mivo_ptp)

install(TARGETS mivo_ptp_client mivo_ptp_client_shared EXPORT mivo_ptp_targets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/include/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(EXPORT mivo_ptp_targets NAMESPACE mivo:: FILE mivo_ptpTargets.cmake
  DESTINATION ${mivo_cmake_dir})

configure_package_config_file(${CMAKE_CURRENT_SOURCE_DIR}/cmake/mivo_ptpConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/mivo_ptpConfig.cmake INSTALL_DESTINATION ${mivo_cmake_dir}
  PATH_VARS MIVO_HELPER_INSTALL_DIR)
# 0.x releases make no promise between minor versions.
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/mivo_ptpConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/mivo_ptpConfig.cmake
              ${CMAKE_CURRENT_BINARY_DIR}/mivo_ptpConfigVersion.cmake
  DESTINATION ${mivo_cmake_dir})

file(RELATIVE_PATH MIVO_PC_TO_PREFIX ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" MIVO_PC_TO_PREFIX "${MIVO_PC_TO_PREFIX}")
configure_file(${CMAKE_CURRENT_SOURCE_DIR}/cmake/mivo-ptp.pc.in
  ${CMAKE_CURRENT_BINARY_DIR}/mivo-ptp.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/mivo-ptp.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
