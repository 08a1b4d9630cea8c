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
# stopped at the end. Extra arguments go to CMake.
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

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_TOOLCHAIN_FILE="$mabrel_toolchain" \
  -DCMAKE_PREFIX_PATH="$turbojpeg;$build/googletest;$build/windows-libs" \
  -DMABREL_GUI=OFF -DMABREL_BUILD_BENCH=OFF -DMABREL_ARCHIVES=ON -DMABREL_VERIFY=ON \
  -DCMAKE_EXE_LINKER_FLAGS="-static" "$@" >/dev/null
cmake --build "$build"
ctest --test-dir "$build" -j "$jobs" "${mabrel_wine_ctest_options[@]}"
