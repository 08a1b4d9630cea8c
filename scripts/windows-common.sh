# Shared by scripts/test-windows.sh and scripts/windows-package.sh (sourced,
# not run): Debian's source packages, googletest for Windows, a Japanese
# locale for Wine, a Wine prefix and one wineserver kept running for it.

mabrel_toolchain="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/cmake/mingw-w64-x86_64.cmake"

# Unpacks Debian's source package PACKAGE (bookworm; PACKAGE=VERSION for that
# version) into the folder DEST, fetched into DIR/debian-sources; further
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
    cat >"$apt_dir/sources/debian-src.sources" <<'SOURCES'
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm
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
