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
# proven in a fresh Wine prefix with the zip alone, Japanese (code page 932),
# under Xvfb: mabrel-extract.exe extracts a picture; Mabrel.exe shows its
# window, keeps to one copy (a second start ends and hands its file to the
# running copy, which extracts it), extracts through its chooser driven by
# keyboard, and writes Mabrel.ini into its folder in code page 932 and reads
# it back on the next start. Every picture is compared byte for byte; any
# check that fails ends the script with a message. Screenshots of the window,
# the chooser and a run's message are left in the work folder's check/.
# Slow (qtbase alone takes a while): not part of scripts/test.sh.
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
# shellcheck source=turbojpeg.sh
. "$root/scripts/turbojpeg.sh"
turbojpeg="$(mabrel_turbojpeg windows)"
mabrel_japanese_locale "$work"
mabrel_wine_prefix "$work/wine-prefix"

# Where the test programs find the Qt and compiler libraries and Qt's plugins.
runtime_dirs=("$qt/bin" "/usr/lib/gcc/x86_64-w64-mingw32/12-posix" "/usr/x86_64-w64-mingw32/lib")
WINEPATH="$(printf 'Z:%s;' "${runtime_dirs[@]}" | tr / '\\')"
export WINEPATH QT_PLUGIN_PATH="Z:${qt//\//\\}\\plugins"
# Wine hands a Windows program a QT_ variable of this environment only when
# it is named WINEQT_ (and takes it as QT_).
export WINEQT_PLUGIN_PATH="$QT_PLUGIN_PATH"
# Qt's Japanese translation where the tests' Qt looks for it, as in the zip.
mkdir -p "$qt/translations"
cp /usr/share/qt6/translations/qtbase_ja.qm "$qt/translations/"
# The offscreen platform of the window's tests reads its fonts from a folder
# (on Windows it has no other source): the Japanese face the windows ask for
# first, Debian's Noto Sans CJK JP.
"$root/scripts/install-deps.sh" fonts-noto-cjk fontconfig
noto="$(fc-match -f '%{file}' 'Noto Sans CJK JP:style=Regular')"
case "$noto" in *NotoSansCJK*) ;; *)
  echo "Noto Sans CJK JP is not installed (fonts-noto-cjk)" >&2
  exit 1
  ;;
esac
WINEQT_QPA_FONTDIR="Z:$(dirname "$noto" | tr / '\\')"
export WINEQT_QPA_FONTDIR

mabrel_start_wineserver
trap mabrel_stop_wineserver EXIT

build="$work/build"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$mabrel_toolchain" \
  -DCMAKE_PREFIX_PATH="$qt;$turbojpeg;$work/googletest;$work/windows-libs" \
  -DMABREL_BUILD_BENCH=OFF -DMABREL_ARCHIVES=ON -DMABREL_VERIFY=ON >/dev/null
cmake --build "$build"
# MABREL_PACKAGE_WITHOUT_TESTS=1 packages without them, to look at a package
# while a test under Wine is being mended.
if [ "${MABREL_PACKAGE_WITHOUT_TESTS:-0}" != 1 ]; then
  ctest --test-dir "$build" -j "$jobs" "${mabrel_wine_ctest_options[@]}"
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
unset WINEPATH QT_PLUGIN_PATH WINEQT_PLUGIN_PATH WINEQT_QPA_FONTDIR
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
fail() {
  echo "zip check: $*" >&2
  exit 1
}
# Prints the first visible window whose title matches the pattern, waiting
# up to the seconds given.
wait_window() {
  local id
  for _ in $(seq "$2"); do
    id="$(xdotool search --onlyvisible --name "$1" 2>/dev/null | head -1 || true)"
    if [ -n "$id" ]; then
      echo "$id"
      return 0
    fi
    sleep 1
  done
  return 1
}
# Waits up to 60 seconds until file holds the bytes of expected.
wait_picture() {
  for _ in $(seq 60); do
    cmp -s "$2" "$1" && return 0
    sleep 1
  done
  return 1
}
# Presses keys in a window: X's focus goes to it, and Wine makes it active.
press() {
  xdotool windowfocus --sync "$1" 2>/dev/null || xdotool windowfocus "$1"
  sleep 1
  xdotool key --clearmodifiers "${@:2}"
}

# Starts Mabrel.exe from its folder, where it keeps Mabrel.ini, with the
# arguments given; wine runs it in its own process, mabrel_pid.
start_mabrel() {
  (cd "$app" && exec wine Mabrel.exe "$@" >/dev/null 2>&1) &
  mabrel_pid=$!
}
# Closes the main window as a user does (Alt+F4) and waits until the
# program has ended.
close_main() {
  press "$1" alt+F4
  for _ in $(seq 60); do
    kill -0 "$mabrel_pid" 2>/dev/null || return 0
    sleep 1
  done
  fail "Mabrel.exe did not end when its window was closed"
}

# The settings file as a user of a Japanese Windows has it: Shift_JIS (code
# page 932), the destination a Japanese folder (ソ and 表 end in the byte of a
# backslash there), the subfolder switch on. It is written back normalised
# (no trailing backslash, "1", CR LF), so what the program saves differs from
# what it read.
out_windows='C:\写真\ソフトの表'
out="$WINEPREFIX/drive_c/写真/ソフトの表"
mkdir -p "$out" "$WINEPREFIX/drive_c/album"
printf '"%s\\","yes"\n' "$out_windows" | iconv -f UTF-8 -t CP932 >"$app/Mabrel.ini"
printf '"%s","1"\r\n' "$out_windows" | iconv -f UTF-8 -t CP932 >"$check/Mabrel.ini.saved"
cp "$app/photos.bin" "$WINEPREFIX/drive_c/album/album.bin"

# A Japanese Windows has its UI faces, and Wine's fresh prefix none: Wine
# finds the machine's Noto Sans CJK JP (fonts-noto-cjk) through fontconfig,
# and these names stand for it, so Qt's own texts (the message boxes, in the
# system's message font, MS UI Gothic on a Japanese Wine) show in a Gothic
# face as they would there.
for face in "MS UI Gothic" "Meiryo UI" "Yu Gothic UI"; do
  wine reg add 'HKCU\Software\Wine\Fonts\Replacements' /v "$face" /d "Noto Sans CJK JP" /f \
    >/dev/null 2>&1
done

start_mabrel
window="$(wait_window '^Mabrel$' 120)" || fail "Mabrel.exe from the zip showed no window"
sleep 3  # let it paint
import -window root "$check/window.png"
echo "Mabrel.exe from the zip shows its window (see $check/window.png)"

# One copy: a second start without files ends at once with status 0 and
# leaves the one window; one with a file, from the file's folder as "Open
# with" starts it, hands the file to the running copy and ends the same way.
# (A second copy that ran would keep its window open: the time limit ends it.)
status=0
(cd "$app" && timeout 120 wine Mabrel.exe >/dev/null 2>&1) || status=$?
[ "$status" = 0 ] || fail "a second start of Mabrel.exe ended with status $status"
[ "$(xdotool search --onlyvisible --name '^Mabrel' 2>/dev/null | wc -l)" = 1 ] ||
  fail "a second start left another window"
echo "a second start without files ended at once, the one window still up"
status=0
(cd "$WINEPREFIX/drive_c/album" && timeout 120 wine "C:\\$name\\Mabrel.exe" album.bin \
  >/dev/null 2>&1) || status=$?
[ "$status" = 0 ] || fail "a second start of Mabrel.exe ended with status $status"
# The running copy extracts it into the destination of Mabrel.ini, in a
# subfolder named after the source.
wait_picture "$out/album/album_001.jpg" "$check/red.jpg" ||
  fail "the running copy did not extract the handed file into $out_windows\\album"
echo "a second start handed album.bin to the running copy, which wrote album_001.jpg byte for byte"
# Its run ends with a message box naming the destination; the main window
# now has the source in its title.
box="$(wait_window '^Mabrel$' 60)" || fail "no message at the end of the run"
xdotool search --onlyvisible --name '^Mabrel_C:\\album\\album\.bin$' >/dev/null ||
  fail "the main window does not name the source in its title"
sleep 2
import -window root "$check/run.png"
echo "the run's message box is up (see $check/run.png)"
press "$box" Return
sleep 2
import -window root "$check/done.png"

# A run through the chooser, by keyboard as the README tells it: load file
# (Tab gives the main window's one button the focus), Tab to the file list,
# the source's name typed, Enter.
press "$window" Tab space
chooser="$(wait_window '^抽出 or 抽出先の設定$' 30)" || fail "load file opened no chooser"
sleep 2
press "$chooser" Tab Tab
xdotool type --delay 80 photos.bin
sleep 1
import -window root "$check/chooser.png"
xdotool key Return
wait_picture "$out/photos/photos_001.jpg" "$check/red.jpg" ||
  fail "the chooser's run did not write photos_001.jpg (see $check/chooser.png)"
echo "a run through the chooser wrote photos_001.jpg byte for byte (see $check/chooser.png)"
box="$(wait_window '^Mabrel$' 60)" || fail "no message at the end of the chooser's run"
press "$box" Return

# Closing the window saves the settings and ends the program.
close_main "$window"
cmp "$check/Mabrel.ini.saved" "$app/Mabrel.ini" ||
  fail "Mabrel.ini was not written back in code page 932: $(od -c "$app/Mabrel.ini" | head -5)"
echo "closed, Mabrel.exe wrote Mabrel.ini into its folder in code page 932"

# The next start reads it back: a file given at start goes to the same place.
cp "$app/photos.bin" "$WINEPREFIX/drive_c/album/second.bin"
start_mabrel 'C:\album\second.bin'
wait_picture "$out/second/second_001.jpg" "$check/red.jpg" ||
  fail "the next start did not take its destination from Mabrel.ini"
echo "the next start read Mabrel.ini back: second_001.jpg went to $out_windows\\second"
box="$(wait_window '^Mabrel$' 60)" || fail "no message at the end of the second run"
press "$box" Return
window="$(wait_window '^Mabrel_' 10)" || fail "the main window went"
close_main "$window"
echo "Mabrel.exe from the zip: the window, a run through it, one copy and Mabrel.ini proven"
