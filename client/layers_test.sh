#!/usr/bin/env bash
# Holds the client library to its layers: wire < slave < model < channel <
# driver < c_api, each a folder of src/ (tests in <layer>/tests). A file may
# include its own layer and the layers below it, never one above; the
# sans-I/O core (wire, slave, model) includes no system header that opens,
# reads, waits or starts anything, and none of the public headers that do
# (the helper channel and the clock). Prints each offending include.
#
#   layers_test.sh CLIENT_DIR
set -euo pipefail
cd "$1"
layers=(wire slave model channel driver c_api)
# Public headers that belong to a layer above the core.
io_headers='mivo_ptp/(process|owned_fd|session|helper_options|clock|clock_profile)\.hpp'
os_headers='<(unistd|fcntl|poll|signal|pthread|spawn|dirent|netdb|ifaddrs|grp|pwd)\.h>|<sys/|<linux/|<net/|<netinet/|<arpa/|<thread>|<mutex>|<condition_variable>|<filesystem>|<fstream>|<iostream>|<chrono>'
bad=0
for i in "${!layers[@]}"; do
  layer=${layers[$i]}
  above=("${layers[@]:$((i + 1))}")
  [ -d "src/$layer" ] || { echo "missing layer folder src/$layer" >&2; bad=1; continue; }
  files=$(find "src/$layer" -name '*.cpp' -o -name '*.hpp')
  if [ ${#above[@]} -gt 0 ]; then
    pattern="#include \"($(IFS='|'; echo "${above[*]}"))/"
    # shellcheck disable=SC2086
    if grep -nE "$pattern" $files; then
      echo "^ $layer includes a layer above it" >&2
      bad=1
    fi
  fi
  if [ "$i" -le 2 ]; then
    code=$(find "src/$layer" -path '*/tests' -prune -o -type f \( -name '*.cpp' -o -name '*.hpp' \) -print)
    # shellcheck disable=SC2086
    if grep -nE "#include ($os_headers|\"$io_headers\")" $code; then
      echo "^ the core layer $layer includes a system or I/O header" >&2
      bad=1
    fi
  fi
done
# The public headers include public headers only.
if grep -nE '#include "(wire|slave|model|channel|driver|c_api)/' include/mivo_ptp/*.hpp include/*.h; then
  echo "^ a public header includes a private one" >&2
  bad=1
fi
[ "$bad" = 0 ] && echo "ok: ${layers[*]}, no include reaching up"
exit "$bad"
