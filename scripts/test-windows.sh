#!/usr/bin/env bash
# Builds the core, mabrel-extract and their tests for 64-bit Windows with
# mingw-w64 (the window is left out) into build-windows/ (or
# $MABREL_WINDOWS_BUILD_DIR) and runs every test under Wine.
#
# What it prepares inside the build folder, once: googletest built from
# Debian's sources with the same compiler, a Japanese locale (so that Wine's
# ANSI code page is 932, as on a Japanese Windows) and a Wine prefix. One
# wineserver is kept running for the build's test discovery and the whole
# ctest run, and stopped at the end. Extra arguments go to CMake.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${MABREL_WINDOWS_BUILD_DIR:-$root/build-windows}"
jobs="$(nproc)"

"$root/scripts/install-deps.sh" cmake ninja-build g++-mingw-w64-x86-64-posix wine wine64 \
  googletest locales

toolchain="$root/cmake/mingw-w64-x86_64.cmake"
mkdir -p "$build"

# googletest for Windows, from the sources Debian ships in /usr/src/googletest.
gtest="$build/googletest"
if [ ! -f "$gtest/lib/cmake/GTest/GTestConfig.cmake" ]; then
  cmake -S /usr/src/googletest -B "$build/googletest-build" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$gtest" -DBUILD_GMOCK=OFF -DINSTALL_GTEST=ON \
    -Dgtest_disable_pthreads=OFF >/dev/null
  cmake --build "$build/googletest-build" --target install >/dev/null
fi

# A Japanese locale of our own (the machine's list of locales stays as it is):
# Wine takes its Windows locale, and with it the ANSI code page, from LANG.
export LOCPATH="$build/locale"
if [ ! -d "$LOCPATH/ja_JP.UTF-8" ]; then
  mkdir -p "$LOCPATH"
  localedef -i ja_JP -f UTF-8 "$LOCPATH/ja_JP.UTF-8" 2>/dev/null || [ -d "$LOCPATH/ja_JP.UTF-8" ]
fi
unset LC_ALL LC_CTYPE LC_MESSAGES
export LANG=ja_JP.UTF-8

# Wine's prefix, made once; no Mono or Gecko (nothing here needs them, and
# their installers would ask).
export WINEPREFIX="$build/wine-prefix" WINEARCH=win64 WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  wineboot --init >/dev/null 2>&1
  wineserver --wait
fi

# The administrative share \\localhost\C$, as Windows has it, for the tests
# of UNC paths (Wine looks shares up under dosdevices/unc).
mkdir -p "$WINEPREFIX/dosdevices/unc/localhost"
ln -sfn ../../c: "$WINEPREFIX/dosdevices/unc/localhost/c\$"

# One persistent wineserver for everything below; each test's wine process
# attaches to it instead of starting and stopping a server of its own.
wineserver --foreground --persistent &
server=$!
stop_server() {
  # Ends the processes of this prefix and its server, the one started above.
  wineserver --kill 2>/dev/null || true
  wait "$server" 2>/dev/null || true
}
trap stop_server EXIT
# Wine's own services start with the first program; started here, apart from
# the tests, they do not hold a test's output open after it ends.
wine cmd /c exit </dev/null >/dev/null 2>&1

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_PREFIX_PATH="$gtest" \
  -DMABREL_GUI=OFF -DMABREL_BUILD_BENCH=OFF \
  -DCMAKE_EXE_LINKER_FLAGS="-static" "$@" >/dev/null
cmake --build "$build"
ctest --test-dir "$build" --output-on-failure -j "$jobs" --timeout 600
