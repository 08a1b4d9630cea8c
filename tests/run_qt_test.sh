#!/bin/sh
# Runs one Qt Test program (after its emulator, when the build has one) and
# tells ctest how it went: the program's own status when a test function
# failed; 77 when all passed but one was skipped (QSKIP), which the test's
# SKIP_RETURN_CODE makes a skip in ctest's summary rather than a pass. The
# program's output is passed on whole.
output="$(mktemp)" || exit 1
"$@" >"$output" 2>&1
status=$?
cat "$output"
if [ "$status" -eq 0 ] && grep -q '^SKIP   : ' "$output"; then
  status=77
fi
rm -f "$output"
exit "$status"
