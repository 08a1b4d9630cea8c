#!/usr/bin/env bash
# Builds the Windows package dist/mabrel-<version>-win64.zip: Mabrel.exe and
# mabrel-extract.exe with the Qt and compiler runtime libraries and plugins
# they need, Qt's Japanese translation and a README in Japanese and English.
#
# No Windows build of Qt is packaged, so qtbase 6.4.2 is built for mingw-w64
# from Debian's source package (fetched through a private apt configuration
# that adds the source lines; the machine's own sources stay untouched; host
# tools from the installed Qt). Then the programs are built against it, every
# test runs under Wine (the window's offscreen), the zip is written, and it is
# proven by unpacking it into a fresh Wine prefix and starting Mabrel.exe
# under Xvfb. Slow (qtbase alone takes a while): not part of scripts/test.sh.
#
# Work folder: build-windows-package/ (or $MABREL_WINDOWS_PACKAGE_DIR); qtbase
# is built there once (about 12 minutes on 10 cores).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
work="${MABREL_WINDOWS_PACKAGE_DIR:-$root/build-windows-package}"
jobs="$(nproc)"
qt_source_version="6.4.2+dfsg-10"

"$root/scripts/install-deps.sh" cmake ninja-build g++-mingw-w64-x86-64-posix wine wine64 \
  googletest locales qt6-base-dev qt6-base-dev-tools qt6-translations-l10n dpkg-dev \
  xz-utils make nasm libz-mingw-w64-dev zip unzip xvfb xdotool imagemagick

# shellcheck source=windows-common.sh
. "$root/scripts/windows-common.sh"
mkdir -p "$work"
qt="$work/qt"

# --- qtbase for mingw-w64 -----------------------------------------------------
# Network carries the hand-over of files from a second start to a running copy.
if [ ! -f "$qt/lib/cmake/Qt6Network/Qt6NetworkConfig.cmake" ]; then
  mabrel_debian_source "$work" "qt6-base=$qt_source_version" "$work/qt-source/qtbase" \
    --skip-patches
  # Only what the programs use. Debian's source leaves out IAccessible2 and
  # Wintab, hence no accessibility and no tablet events.
  cmake -S "$work/qt-source/qtbase" -B "$work/qt-build" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$mabrel_toolchain" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$qt" \
    -DQT_HOST_PATH=/usr -DQT_HOST_PATH_CMAKE_DIR=/usr/lib/x86_64-linux-gnu/cmake \
    -DQT_BUILD_EXAMPLES=OFF -DQT_BUILD_TESTS=OFF -DQT_BUILD_BENCHMARKS=OFF \
    -DFEATURE_sql=OFF -DFEATURE_dbus=OFF \
    -DFEATURE_concurrent=OFF -DFEATURE_xml=OFF -DFEATURE_printsupport=OFF \
    -DFEATURE_accessibility=OFF -DFEATURE_tabletevent=OFF -DFEATURE_vulkan=OFF \
    -DFEATURE_system_zlib=OFF -DFEATURE_zstd=OFF -DFEATURE_icu=OFF >"$work/qt-configure.log"
  cmake --build "$work/qt-build" --parallel "$jobs" >"$work/qt-build.log"
  cmake --install "$work/qt-build" >/dev/null
fi

# --- the programs and every test under Wine -------------------------------------
mabrel_windows_googletest "$work"
# libarchive and TurboJPEG, static, for --archives and --verify.
mabrel_windows_libraries "$work"
mabrel_japanese_locale "$work"
mabrel_wine_prefix "$work/wine-prefix"

# Where the test programs find the Qt and compiler libraries and Qt's plugins.
runtime_dirs=("$qt/bin" "/usr/lib/gcc/x86_64-w64-mingw32/12-posix" "/usr/x86_64-w64-mingw32/lib")
WINEPATH="$(printf 'Z:%s;' "${runtime_dirs[@]}" | tr / '\\')"
export WINEPATH QT_PLUGIN_PATH="Z:${qt//\//\\}\\plugins"

mabrel_start_wineserver
trap mabrel_stop_wineserver EXIT

build="$work/build"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$mabrel_toolchain" \
  -DCMAKE_PREFIX_PATH="$qt;$work/googletest;$work/windows-libs" \
  -DMABREL_BUILD_BENCH=OFF -DMABREL_ARCHIVES=ON -DMABREL_VERIFY=ON >/dev/null
cmake --build "$build"
# MABREL_PACKAGE_WITHOUT_TESTS=1 packages without them, to look at a package
# while a test under Wine is being mended.
if [ "${MABREL_PACKAGE_WITHOUT_TESTS:-0}" != 1 ]; then
  ctest --test-dir "$build" --output-on-failure -j "$jobs" --timeout 600
fi

# --- the package ---------------------------------------------------------------
version="$(sed -n 's/^project(Mabrel VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")"
name="mabrel-$version-win64"
stage="$work/stage/$name"
rm -rf "$work/stage" && mkdir -p "$stage/plugins/platforms" "$stage/plugins/styles" \
  "$stage/plugins/imageformats" "$stage/translations"
cp "$build/src/app/Mabrel.exe" "$build/src/cli/mabrel-extract.exe" "$stage/"
cp "$qt/bin/Qt6Core.dll" "$qt/bin/Qt6Gui.dll" "$qt/bin/Qt6Widgets.dll" "$qt/bin/Qt6Network.dll" \
  "$stage/"
for dll in libstdc++-6.dll libgcc_s_seh-1.dll libwinpthread-1.dll; do
  for dir in "${runtime_dirs[@]:1}"; do
    if [ -f "$dir/$dll" ]; then cp "$dir/$dll" "$stage/" && break; fi
  done
done
cp "$qt/plugins/platforms/qwindows.dll" "$stage/plugins/platforms/"
cp "$qt/plugins/styles/"*.dll "$stage/plugins/styles/" 2>/dev/null || true
cp "$qt/plugins/imageformats/qjpeg.dll" "$stage/plugins/imageformats/" 2>/dev/null || true
cp /usr/share/qt6/translations/qtbase_ja.qm /usr/share/qt6/translations/qt_ja.qm \
  "$stage/translations/"
x86_64-w64-mingw32-strip --strip-unneeded "$stage"/*.exe "$stage"/*.dll "$stage"/plugins/*/*.dll
printf '[Paths]\r\nPlugins = plugins\r\nTranslations = translations\r\n' >"$stage/qt.conf"
# Notepad reads UTF-8 with a byte-order mark and CR LF line ends.
{
  printf '\xEF\xBB\xBF'
  sed 's/$/\r/' <<README
Mabrel $version (Windows 64 ビット版 / 64-bit Windows)

■ 日本語
Mabrel は、書庫や PDF などのファイルにそのまま収められた JPEG 画像を取り出し、
1 枚ずつ番号付きの .jpg ファイルとして保存します。
  Mabrel.exe          ウィンドウで使うプログラム。設定ファイル Mabrel.ini は
                      起動したときのフォルダに作られます。
  mabrel-extract.exe  コマンドプロンプトで使うプログラム（mabrel-extract --help）。
このフォルダのファイルはすべて一緒に置いたままにしてください。インストールは不要です。

■ English
Mabrel pulls the JPEG pictures out of any file that holds them byte for byte
(archives with stored members, PDFs, disk images) and saves each one as a
numbered .jpg file.
  Mabrel.exe          the program with a window; it keeps its settings file,
                      Mabrel.ini, in the folder it was started in.
  mabrel-extract.exe  the same from the command prompt (mabrel-extract --help).
Keep every file of this folder together; nothing needs installing.
README
} >"$stage/README.txt"
mkdir -p "$root/dist"
rm -f "$root/dist/$name.zip"
(cd "$work/stage" && zip -qr "$root/dist/$name.zip" "$name")
echo "wrote dist/$name.zip"

# --- proof: a fresh prefix, the zip alone --------------------------------------
mabrel_stop_wineserver
trap - EXIT
check="$work/check"
rm -rf "$check" && mkdir -p "$check"
unset WINEPATH QT_PLUGIN_PATH
mabrel_wine_prefix "$check/prefix"
unzip -q "$root/dist/$name.zip" -d "$WINEPREFIX/drive_c"
app="$WINEPREFIX/drive_c/$name"

# The command-line program from the zip extracts a picture.
printf 'header' >"$app/photos.bin"
convert -size 40x30 xc:red "$check/red.jpg"
cat "$check/red.jpg" >>"$app/photos.bin"
printf 'trailer' >>"$app/photos.bin"
(cd "$app" && wine mabrel-extract.exe -q photos.bin)
cmp "$check/red.jpg" "$app/photos_001.jpg"
echo "mabrel-extract.exe from the zip wrote photos_001.jpg byte for byte"

# The window appears under Xvfb.
# Xvfb picks a free display number and writes it to fd 3.
Xvfb -displayfd 3 -screen 0 1024x768x24 3>"$check/display" >/dev/null 2>&1 &
xvfb=$!
for _ in $(seq 20); do [ -s "$check/display" ] && break; sleep 0.5; done
display=":$(cat "$check/display")"
# Wine's desktop comes up with the first program of a server: everything of
# the prefix starts again with the display set.
wineserver --kill 2>/dev/null || true
wineserver --wait 2>/dev/null || true
export DISPLAY="$display"
mabrel_start_wineserver
finish() {
  mabrel_stop_wineserver
  kill "$xvfb" 2>/dev/null || true
  wait "$xvfb" 2>/dev/null || true
}
trap finish EXIT
(cd "$app" && wine Mabrel.exe >/dev/null 2>&1 &)
window=""
for _ in $(seq 120); do
  window="$(xdotool search --onlyvisible --name '^Mabrel$' 2>/dev/null | head -1 || true)"
  [ -n "$window" ] && break
  sleep 1
done
if [ -z "$window" ]; then
  echo "Mabrel.exe from the zip showed no window" >&2
  exit 1
fi
sleep 3  # let it paint
import -window root "$check/window.png"
echo "Mabrel.exe from the zip shows its window (see $check/window.png)"
