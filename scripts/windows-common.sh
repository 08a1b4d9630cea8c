# Shared by scripts/test-windows.sh and scripts/windows-package.sh (sourced,
# not run): Debian's source packages, googletest and the libraries of
# --archives and --verify for Windows, a Japanese locale for Wine, a Wine
# prefix and one wineserver kept running for it.

mabrel_toolchain="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/cmake/mingw-w64-x86_64.cmake"

# Unpacks Debian's source package PACKAGE (bookworm, or the suite in
# $mabrel_debian_suite; PACKAGE=VERSION for that version) into the folder
# DEST, fetched into DIR/debian-sources; further
# arguments go to dpkg-source -x (Debian's patches are applied unless
# --skip-patches). The source lines live in a private apt configuration in
# DIR/apt, read once per run of the calling script; the machine's own apt
# sources stay untouched.
mabrel_debian_source() {
  local dir="$1" package="$2" dest="$3"
  shift 3
  local apt_dir="$dir/apt" fetched="$dir/debian-sources/${package%%=*}"
  local apt_options=(-q -o Dir::Etc::SourceList=/dev/null -o Dir::Etc::SourceParts="$apt_dir/sources"
    -o Dir::State::Lists="$apt_dir/lists" -o Dir::Cache="$apt_dir/cache")
  if [ "${mabrel_apt_updated:-}" != "$apt_dir" ]; then
    mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial" "$apt_dir/sources"
    cat >"$apt_dir/sources/debian-src.sources" <<SOURCES
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: ${mabrel_debian_suite:-bookworm}
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SOURCES
    apt-get "${apt_options[@]}" update >/dev/null
    mabrel_apt_updated="$apt_dir"
  fi
  rm -rf "$fetched" "$dest" && mkdir -p "$fetched" "$(dirname "$dest")"
  # apt has checked the files against the signed release already; what the
  # tools say goes to a log, shown when they fail.
  if ! (cd "$fetched" && apt-get "${apt_options[@]}" source --download-only "$package" &&
    dpkg-source -x "$@" ./*.dsc source) >"$fetched/fetch.log" 2>&1; then
    cat "$fetched/fetch.log" >&2
    return 1
  fi
  mv "$fetched/source" "$dest"
}

# googletest built for Windows from the sources Debian ships in
# /usr/src/googletest, installed into DIR/googletest (once).
mabrel_windows_googletest() {
  local dir="$1"
  if [ ! -f "$dir/googletest/lib/cmake/GTest/GTestConfig.cmake" ]; then
    cmake -S /usr/src/googletest -B "$dir/googletest-build" -G Ninja \
      -DCMAKE_TOOLCHAIN_FILE="$mabrel_toolchain" -DCMAKE_BUILD_TYPE=Release \
      -DCMAKE_INSTALL_PREFIX="$dir/googletest" -DBUILD_GMOCK=OFF -DINSTALL_GTEST=ON \
      -Dgtest_disable_pthreads=OFF >/dev/null
    cmake --build "$dir/googletest-build" --target install >/dev/null
  fi
}

# Runs a command with its output appended to the file LOG; shows the log's end
# when it fails.
mabrel_logged() {
  local log="$1"
  shift
  if ! "$@" >>"$log" 2>&1; then
    tail -n 40 "$log" >&2
    echo "failed: $* (see $log)" >&2
    return 1
  fi
}

# The libraries of mabrel-extract's --archives and --verify for Windows, static
# (the programs need no DLL more), built from Debian's source packages with
# Debian's patches and installed into DIR/windows-libs, each once:
# libjpeg-turbo (TurboJPEG, its SIMD code assembled with nasm) and libarchive
# with zlib (Debian's libz-mingw-w64-dev), bzip2, xz (liblzma) and zstd.
# Sources and build folders go into DIR/windows-libs-build.
mabrel_windows_libraries() {
  local dir="$1"
  local prefix="$dir/windows-libs" work="$dir/windows-libs-build" mingw=x86_64-w64-mingw32
  local cmake_options=(-G Ninja -DCMAKE_TOOLCHAIN_FILE="$mabrel_toolchain"
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_PREFIX_PATH="$prefix"
    -DBUILD_SHARED_LIBS=OFF)
  mkdir -p "$prefix/include" "$prefix/lib/pkgconfig" "$work"

  if [ ! -f "$prefix/lib/libturbojpeg.a" ]; then
    mabrel_debian_source "$dir" libjpeg-turbo "$work/libjpeg-turbo"
    mabrel_logged "$work/libjpeg-turbo.log" cmake -S "$work/libjpeg-turbo" \
      -B "$work/libjpeg-turbo-build" "${cmake_options[@]}" -DENABLE_SHARED=OFF \
      -DWITH_TURBOJPEG=ON -DWITH_JAVA=OFF -DREQUIRE_SIMD=ON -DCMAKE_ASM_NASM_COMPILER=nasm
    mabrel_logged "$work/libjpeg-turbo.log" cmake --build "$work/libjpeg-turbo-build" \
      --target install
  fi

  if [ ! -f "$prefix/lib/libbz2.a" ]; then
    # bzip2 has a Makefile only; its library is a handful of C files.
    mabrel_debian_source "$dir" bzip2 "$work/bzip2"
    mabrel_logged "$work/bzip2.log" make -C "$work/bzip2" -j "$(nproc)" libbz2.a \
      CC="$mingw-gcc-posix" AR="$mingw-ar" RANLIB="$mingw-ranlib"
    cp "$work/bzip2/bzlib.h" "$prefix/include/"
    cp "$work/bzip2/libbz2.a" "$prefix/lib/"
  fi

  if [ ! -f "$prefix/lib/liblzma.a" ]; then
    mabrel_debian_source "$dir" xz-utils "$work/xz"
    mabrel_logged "$work/xz.log" cmake -S "$work/xz" -B "$work/xz-build" "${cmake_options[@]}"
    mabrel_logged "$work/xz.log" cmake --build "$work/xz-build" --target install
  fi

  if [ ! -f "$prefix/lib/libzstd.a" ]; then
    mabrel_debian_source "$dir" libzstd "$work/zstd"
    mabrel_logged "$work/zstd.log" cmake -S "$work/zstd/build/cmake" -B "$work/zstd-build" \
      "${cmake_options[@]}" -DZSTD_BUILD_SHARED=OFF -DZSTD_BUILD_PROGRAMS=OFF \
      -DZSTD_BUILD_TESTS=OFF -DZSTD_MULTITHREAD_SUPPORT=OFF
    mabrel_logged "$work/zstd.log" cmake --build "$work/zstd-build" --target install
  fi

  if [ ! -f "$prefix/lib/liblz4.a" ]; then
    mabrel_debian_source "$dir" lz4 "$work/lz4"
    mabrel_logged "$work/lz4.log" cmake -S "$work/lz4/build/cmake" -B "$work/lz4-build" \
      "${cmake_options[@]}" -DBUILD_STATIC_LIBS=ON -DLZ4_BUILD_CLI=OFF \
      -DLZ4_BUILD_LEGACY_LZ4C=OFF
    mabrel_logged "$work/lz4.log" cmake --build "$work/lz4-build" --target install
  fi

  # (Again when a library it reads with is newer than it.)
  if [ ! -f "$prefix/lib/libarchive.a" ] ||
    [ "$prefix/lib/liblz4.a" -nt "$prefix/lib/libarchive.a" ]; then
    mabrel_debian_source "$dir" libarchive "$work/libarchive"
    # The library alone (no programs, no tests) and only what reading
    # archives here needs: no cryptography (encrypted members are skipped,
    # never decrypted), no iconv (Windows converts names itself), no XML
    # (xar), LZO, regular expressions or ACLs. zlib is Debian's, the static
    # one.
    mabrel_logged "$work/libarchive.log" cmake -S "$work/libarchive" \
      -B "$work/libarchive-build" "${cmake_options[@]}" \
      -DZLIB_LIBRARY="/usr/$mingw/lib/libz.a" -DZLIB_INCLUDE_DIR="/usr/$mingw/include" \
      -DENABLE_OPENSSL=OFF -DENABLE_MBEDTLS=OFF -DENABLE_NETTLE=OFF -DENABLE_LIBB2=OFF \
      -DENABLE_LZ4=ON -DENABLE_LZO=OFF -DENABLE_LIBXML2=OFF -DENABLE_EXPAT=OFF \
      -DPOSIX_REGEX_LIB=NONE -DENABLE_ICONV=OFF -DENABLE_ACL=OFF -DENABLE_XATTR=OFF \
      -DENABLE_CNG=OFF -DENABLE_TAR=OFF -DENABLE_CPIO=OFF -DENABLE_CAT=OFF -DENABLE_TEST=OFF \
      -DENABLE_WERROR=OFF
    # Only the static library, installed by hand: libarchive's install puts
    # a DLL and its import library beside it, which the linker would take.
    mabrel_logged "$work/libarchive.log" cmake --build "$work/libarchive-build" \
      --target archive_static
    cp "$work/libarchive/libarchive/archive.h" "$work/libarchive/libarchive/archive_entry.h" \
      "$prefix/include/"
    cp "$work/libarchive-build/build/pkgconfig/libarchive.pc" "$prefix/lib/pkgconfig/"
    cp "$work/libarchive-build/libarchive/libarchive_static.a" "$prefix/lib/libarchive.a"
  fi
}

# A Japanese locale of our own in DIR/locale (the machine's list of locales
# stays as it is): Wine takes its Windows locale, and with it the ANSI code
# page (932), from LANG.
mabrel_japanese_locale() {
  export LOCPATH="$1/locale"
  if [ ! -d "$LOCPATH/ja_JP.UTF-8" ]; then
    mkdir -p "$LOCPATH"
    localedef -i ja_JP -f UTF-8 "$LOCPATH/ja_JP.UTF-8" 2>/dev/null || [ -d "$LOCPATH/ja_JP.UTF-8" ]
  fi
  unset LC_ALL LC_CTYPE LC_MESSAGES
  export LANG=ja_JP.UTF-8
}

# Makes WINEPREFIX=PREFIX current, creating it once; no Mono or Gecko
# (nothing here needs them, and their installers would ask). The
# administrative share \\localhost\C$ is mapped as Windows has it, for the
# tests of UNC paths (Wine looks shares up under dosdevices/unc).
mabrel_wine_prefix() {
  export WINEPREFIX="$1" WINEARCH=win64 WINEDEBUG=-all
  export WINEDLLOVERRIDES="mscoree,mshtml="
  if [ ! -f "$WINEPREFIX/system.reg" ]; then
    wineboot --init >/dev/null 2>&1
    wineserver --wait
  fi
  mkdir -p "$WINEPREFIX/dosdevices/unc/localhost"
  ln -sfn ../../c: "$WINEPREFIX/dosdevices/unc/localhost/c\$"
}

# One persistent wineserver for the current prefix: every wine process
# attaches to it instead of starting and stopping a server of its own. Wine's
# own services start with the first program; started here, apart from the
# tests, they do not hold a test's output open after it ends.
mabrel_start_wineserver() {
  wineserver --foreground --persistent &
  mabrel_wineserver=$!
  wine cmd /c exit </dev/null >/dev/null 2>&1
}

# Ends the processes of the current prefix and its server, the one started above.
mabrel_stop_wineserver() {
  wineserver --kill 2>/dev/null || true
  wait "$mabrel_wineserver" 2>/dev/null || true
}

# ctest's options for a run under Wine. Now and then, with many programs
# starting at once, Wine ends one within milliseconds before its main() runs,
# printing nothing; a test that fails that way gets a second start. A test
# that fails for real fails both and is reported with its output. Wine makes
# every file operation a round trip to its server: the scanner's tables that
# read a source in blocks of a few bytes, 400 times over, take minutes there
# (seconds on Linux), hence the long timeout.
mabrel_wine_ctest_options=(--output-on-failure --timeout 1500 --repeat until-pass:2)
