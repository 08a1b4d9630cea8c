#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test, each build made with
# its preset of CMakePresets.json: the normal build in build/ ("default") and
# its Debian package (scripts/check-package.sh); the build without
# the window program in build-nogui/ (Qt hidden from CMake, so nothing there
# may need it; "nogui"), with its tests; the build without tests in
# build-notests/ ("notests"); the same suite with AddressSanitizer and
# UndefinedBehaviorSanitizer in build-asan/ ("asan"); the core and mabrel-extract built for Windows and tested under
# Wine in build-windows/ (scripts/test-windows.sh); then a short fuzzing run of
# every fuzz target (scripts/fuzz.sh).
# Environment: MABREL_FUZZ_SECONDS, seconds per fuzz target (default 60; 0
# skips fuzzing).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${MABREL_BUILD_DIR:-$root/build}"
asan="${MABREL_ASAN_BUILD_DIR:-$root/build-asan}"
fuzz_seconds="${MABREL_FUZZ_SECONDS:-60}"

"$root/scripts/install-deps.sh"
"$root/scripts/build.sh"
ctest --test-dir "$build" --output-on-failure -j "$(nproc)"
MABREL_BUILD_DIR="$build" "$root/scripts/check-package.sh"

MABREL_PRESET=nogui "$root/scripts/build.sh"
ctest --test-dir "$root/build-nogui" --output-on-failure -j "$(nproc)"
MABREL_PRESET=notests "$root/scripts/build.sh"

MABREL_PRESET=asan MABREL_BUILD_DIR="$asan" "$root/scripts/build.sh"
ASAN_OPTIONS="${ASAN_OPTIONS:-detect_stack_use_after_return=1:strict_init_order=1}" \
UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1}" \
  ctest --test-dir "$asan" --output-on-failure -j "$(nproc)"

"$root/scripts/test-windows.sh"

if [ "$fuzz_seconds" -gt 0 ]; then
  "$root/scripts/fuzz.sh" --fresh "$fuzz_seconds"
fi
