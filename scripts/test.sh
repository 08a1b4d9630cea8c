#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test, each build made with
# its preset of CMakePresets.json: the normal build in build/ ("default") and
# its Debian package (scripts/check-package.sh); the build without
# the window program in build-nogui/ (Qt hidden from CMake, so nothing there
# may need it; "nogui"), with its tests; the build without tests in
# build-notests/ ("notests"); the same suite with AddressSanitizer and
# UndefinedBehaviorSanitizer in build-asan/ ("asan"); the core and mabrel-extract built for Windows and tested under
# Wine in build-windows/ (scripts/test-windows.sh); then a short fuzzing run of
# every fuzz target (scripts/fuzz.sh). The normal build's suite runs twice: as
# the user running this (root, in CI) and as the unprivileged user "nobody"
# (setpriv), so that faults made through the faulty file system are seen to
# run for anyone. A test that skips and is not on that run's list in
# tests/allowed-skips/ fails the run (scripts/check-skips.sh).
# Environment: MABREL_FUZZ_SECONDS, seconds per fuzz target (default 60; 0
# skips fuzzing).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${MABREL_BUILD_DIR:-$root/build}"
asan="${MABREL_ASAN_BUILD_DIR:-$root/build-asan}"
fuzz_seconds="${MABREL_FUZZ_SECONDS:-60}"

skips="$root/tests/allowed-skips"
ctest_log="$(mktemp)"
trap 'rm -f "$ctest_log"' EXIT

# run_suite LIST CTEST-ARGUMENTS...: ctest, then its skips against LIST.
run_suite() {
  local list="$1"
  shift
  "$@" --output-on-failure -j "$(nproc)" | tee "$ctest_log"
  "$root/scripts/check-skips.sh" "$list" "$ctest_log"
}

"$root/scripts/install-deps.sh"
"$root/scripts/build.sh"
run_suite "$skips/linux.txt" ctest --test-dir "$build"
# Once more as nobody, who must be able to read the build and write its test
# records. install_layout stays out: installing writes the build folder's own
# install manifest (it ran above).
if [ "$(id -u)" -eq 0 ]; then
  mkdir -p "$build/Testing/Temporary"
  chmod -R o+rX "$build"
  chmod -R o+w "$build/Testing"
  run_suite "$skips/linux-unprivileged.txt" \
    setpriv --reuid=nobody --regid=nogroup --clear-groups env HOME=/nonexistent \
    ctest --test-dir "$build" -E '^install_layout$'
fi
MABREL_BUILD_DIR="$build" "$root/scripts/check-package.sh"

MABREL_PRESET=nogui "$root/scripts/build.sh"
run_suite "$skips/linux.txt" ctest --test-dir "$root/build-nogui"
MABREL_PRESET=notests "$root/scripts/build.sh"

MABREL_PRESET=asan MABREL_BUILD_DIR="$asan" "$root/scripts/build.sh"
ASAN_OPTIONS="${ASAN_OPTIONS:-detect_stack_use_after_return=1:strict_init_order=1}" \
UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1}" \
LSAN_OPTIONS="${LSAN_OPTIONS:-suppressions=$root/tests/fuzz/lsan.supp}" \
  run_suite "$skips/linux.txt" ctest --test-dir "$asan"

"$root/scripts/test-windows.sh"

if [ "$fuzz_seconds" -gt 0 ]; then
  "$root/scripts/fuzz.sh" --fresh "$fuzz_seconds"
fi
