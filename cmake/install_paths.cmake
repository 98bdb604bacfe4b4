# Where the installed commands find the shared library, and the system's
# library cache. Two kinds of library directory:
# - the dynamic linker's own (/usr/lib/<arch>, /usr/lib, /lib...: the
#   prefix /usr, where the Debian packages go): the commands carry no run
#   path, as Debian policy wants;
# - any other: each command gets a run path relative to itself,
#   $ORIGIN/../lib, so that an installed tree runs wherever it is, moved or
#   not, and whichever prefix `cmake --install --prefix` chose after
#   configuring (the run path is linked in, so it must not name one).
# A library directory in ld.so.conf (those and /usr/local/lib on Debian)
# also gets ldconfig at install time, so that the new soname is in the
# cache for every other program (a pkg-config build without a run path).
# Nothing staged runs it: a package build installs with DESTDIR or into a
# staging prefix.
set(mivo_linker_libdirs /usr/lib /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE} /lib /lib/${CMAKE_LIBRARY_ARCHITECTURE})
set(mivo_cached_libdirs ${mivo_linker_libdirs} /usr/local/lib /usr/local/lib/${CMAKE_LIBRARY_ARCHITECTURE})

file(RELATIVE_PATH mivo_lib_from_bin ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})
if(CMAKE_INSTALL_FULL_LIBDIR IN_LIST mivo_linker_libdirs)
  set(MIVO_BIN_RUNPATH "")
else()
  set(MIVO_BIN_RUNPATH "$ORIGIN/${mivo_lib_from_bin}")
endif()

# For every command installed to the bin directory that links the shared
# library. (The helper links none of ours, and a binary with file
# capabilities runs in secure mode, where $ORIGIN is not honoured anyway.)
function(mivo_install_runpath target)
  set_target_properties(${target} PROPERTIES INSTALL_RPATH "${MIVO_BIN_RUNPATH}")
endfunction()

# After the shared library's install rule (rules run in the order made).
function(mivo_install_ldconfig)
  install(CODE "
    cmake_policy(VERSION ${CMAKE_MINIMUM_REQUIRED_VERSION})
    set(mivo_cached_libdirs \"${mivo_cached_libdirs}\")
    set(mivo_libdir \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}\")
    cmake_path(NORMAL_PATH mivo_libdir)
    string(REGEX REPLACE \"(.)/$\" \"\\\\1\" mivo_libdir \"\${mivo_libdir}\")
    find_program(mivo_ldconfig ldconfig PATHS /usr/sbin /sbin)
    if(\"\$ENV{DESTDIR}\" STREQUAL \"\" AND mivo_libdir IN_LIST mivo_cached_libdirs AND mivo_ldconfig)
      execute_process(COMMAND \${mivo_ldconfig} RESULT_VARIABLE rc)
      if(rc EQUAL 0)
        message(STATUS \"Ran ldconfig for \${mivo_libdir}\")
      else()
        message(WARNING \"ldconfig failed (\${rc}): run it as root before using \${mivo_libdir}\")
      endif()
    endif()
  " COMPONENT lib)
endfunction()
