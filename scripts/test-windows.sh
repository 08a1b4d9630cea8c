#!/usr/bin/env bash
# Builds the core, mabrel-extract and their tests for 64-bit Windows with
# mingw-w64 (the window is left out) into build-windows/ (or
# $MABREL_WINDOWS_BUILD_DIR) and runs every test under Wine.
#
# What it prepares inside the build folder, once: googletest built from
# Debian's sources with the same compiler, the static libraries of --archives
# and --verify (libarchive with zlib, bzip2, xz, zstd and lz4; libjpeg-turbo)
# built from Debian's source packages, a Japanese locale (so that Wine's ANSI code
# page is 932, as on a Japanese Windows) and a Wine prefix. One wineserver is
# kept running for the build's test discovery and the whole ctest run, and
# stopped at the end. A test that skips and is not on
# tests/allowed-skips/windows.txt fails the run. Extra arguments go to CMake.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${MABREL_WINDOWS_BUILD_DIR:-$root/build-windows}"
jobs="$(nproc)"

"$root/scripts/install-deps.sh" cmake ninja-build g++-mingw-w64-x86-64-posix wine wine64 \
  googletest locales dpkg-dev xz-utils make nasm libz-mingw-w64-dev

# shellcheck source=windows-common.sh
. "$root/scripts/windows-common.sh"
mkdir -p "$build"
mabrel_windows_googletest "$build"
mabrel_windows_libraries "$build"
# shellcheck source=turbojpeg.sh
. "$root/scripts/turbojpeg.sh"
turbojpeg="$(mabrel_turbojpeg windows)"
mabrel_japanese_locale "$build"
mabrel_wine_prefix "$build/wine-prefix"
mabrel_start_wineserver
trap mabrel_stop_wineserver EXIT

# The preset "windows"; the libraries are those of this build folder.
cmake -S "$root" --preset windows -B "$build" \
  -DCMAKE_PREFIX_PATH="$turbojpeg;$build/googletest;$build/windows-libs" "$@" >/dev/null
cmake --build "$build"
ctest_log="$build/ctest-output.txt"
ctest --test-dir "$build" -j "$jobs" "${mabrel_wine_ctest_options[@]}" | tee "$ctest_log"
"$root/scripts/check-skips.sh" "$root/tests/allowed-skips/windows.txt" "$ctest_log"
