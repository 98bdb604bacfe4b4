# Run by CPack after it made the packages (CPACK_POST_BUILD_SCRIPTS). To a
# package with a shared library under /usr/lib CPack adds a postinst and a
# postrm that call ldconfig; the library package has the ldconfig trigger
# (packaging/debian/triggers), which does that job once for the whole dpkg
# run, so the two scripts are taken out of it again. They are checked to hold
# nothing else first.
foreach(deb IN LISTS CPACK_PACKAGE_FILES)
  if(NOT deb MATCHES "/libmivo-ptp-client[0-9]+_[^/]*\\.deb$")
    continue()
  endif()
  set(dir "${deb}.unpacked")
  file(REMOVE_RECURSE "${dir}")
  execute_process(COMMAND dpkg-deb -R "${deb}" "${dir}" COMMAND_ERROR_IS_FATAL ANY)
  foreach(script postinst postrm)
    if(EXISTS "${dir}/DEBIAN/${script}")
      file(STRINGS "${dir}/DEBIAN/${script}" lines)
      list(FILTER lines EXCLUDE REGEX "^(#!/bin/sh|set -e|if \\[ \"\\$1\" = \"(configure|remove)\" \\]; then|[ \t]*ldconfig|fi|)$")
      if(lines)
        message(FATAL_ERROR "${deb}: ${script} does more than call ldconfig: ${lines}")
      endif()
      file(REMOVE "${dir}/DEBIAN/${script}")
    endif()
  endforeach()
  execute_process(COMMAND dpkg-deb --root-owner-group -Zgzip -b "${dir}" "${deb}"
    OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE_RECURSE "${dir}")
endforeach()
