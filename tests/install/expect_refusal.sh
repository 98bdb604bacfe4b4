# Sourced by the consumer tests: the consumer's output must show the helper's
# refusal of a bad argument, decoded, and its orderly exit.
expect_refusal() {  # NAME OUTPUT
  if ! grep -qx 'record: Exited with error: Failed parsing commandline parameters' <<<"$2" ||
     ! grep -qx 'helper exited with status 0' <<<"$2"; then
    echo "FAIL $1: unexpected output:" >&2
    printf '%s\n' "$2" >&2
    exit 1
  fi
  echo "ok $1"
}
