# `cmake --install` copies whatever the last build left in the build folder;
# after a failed build that is the previous binaries, installed without a
# word. The stamp is written only once every installed target has been built,
# and the install refuses while the configuration (CMakeCache.txt, rewritten
# by every configure) or any source is newer than it.
set(MIVO_BUILD_STAMP ${CMAKE_BINARY_DIR}/installable-build.stamp)
add_custom_target(mivo_installable_build ALL
  COMMAND ${CMAKE_COMMAND} -E touch ${MIVO_BUILD_STAMP} VERBATIM)
# Defined in the subdirectories; dependencies may name targets made later.
add_dependencies(mivo_installable_build
  mivo-ptp-helper mivo-ptp-monitor mivo_ptp_client mivo_ptp_client_shared)

# Once per component, so that an install of any one of them (CPack installs
# them one by one) is checked.
# The install scripts are run without the project's cmake_minimum_required:
# the first rule of each sets its policies (in force for the
# subdirectories' scripts too), so that the install code below and in
# client/ and helpers/ runs as written, without policy warnings.
set(mivo_install_guard "
  cmake_policy(VERSION ${CMAKE_MINIMUM_REQUIRED_VERSION})
  set(stamp \"${MIVO_BUILD_STAMP}\")
  file(GLOB_RECURSE sources LIST_DIRECTORIES false
       \"${PROJECT_SOURCE_DIR}/helpers/*\" \"${PROJECT_SOURCE_DIR}/client/*\"
       \"${PROJECT_SOURCE_DIR}/tools/*\" \"${PROJECT_SOURCE_DIR}/cmake/*\")
  foreach(input \"${CMAKE_BINARY_DIR}/CMakeCache.txt\" \"${PROJECT_SOURCE_DIR}/CMakeLists.txt\" \${sources})
    if(NOT EXISTS \"\${stamp}\" OR \"\${input}\" IS_NEWER_THAN \"\${stamp}\")
      message(FATAL_ERROR \"Not installing: the build in ${CMAKE_BINARY_DIR} is older than \${input} \"
                          \"(a failed or missing build). Run cmake --build ${CMAKE_BINARY_DIR} first.\")
    endif()
  endforeach()
")
foreach(component IN LISTS MIVO_COMPONENTS)
  install(CODE "${mivo_install_guard}" COMPONENT ${component})
endforeach()
