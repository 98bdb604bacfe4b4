# Hardening of every build type, as Debian builds its packages: the helper
# parses untrusted input while it holds open privileged sockets, and the
# other programs are built the same way so that tests link what ships.
#
# _FORTIFY_SOURCE only works with optimisation, so the Debug build optimises
# for debugging (-Og) instead of not at all, and a build without a type is
# built as RelWithDebInfo.
if(NOT CMAKE_BUILD_TYPE AND NOT CMAKE_CONFIGURATION_TYPES)
  set(CMAKE_BUILD_TYPE RelWithDebInfo CACHE STRING "Build type" FORCE)
endif()
set(CMAKE_POSITION_INDEPENDENT_CODE ON)
include(CheckPIESupported)
check_pie_supported()

set(CMAKE_CXX_FLAGS_DEBUG "-g -Og" CACHE STRING "Debug flags; -Og keeps _FORTIFY_SOURCE working" FORCE)

add_compile_options(-U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=2 -fstack-protector-strong -fstack-clash-protection)
# Position-independent code for the static libraries makes GCC treat every
# function with external linkage as replaceable at run time (-fPIC), so it
# stopped inlining small ones on the per-datagram path (Poll::ready_entry,
# silent_drop and others, some 70 instructions per datagram). Nothing
# interposes the helper's own functions; the executables stay PIE.
add_compile_options(-fno-semantic-interposition)
if(CMAKE_SYSTEM_PROCESSOR MATCHES "x86_64|amd64|i.86")
  add_compile_options(-fcf-protection)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "aarch64|arm64")
  add_compile_options(-mbranch-protection=standard)
endif()
add_link_options(LINKER:-z,relro LINKER:-z,now)
