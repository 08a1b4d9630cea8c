#!/usr/bin/env bash
# Builds the Windows package dist/mabrel-<version>-win64.zip (and .msi): Mabrel.exe and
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
# it back on the next start. The installer dist/mabrel-<version>-win64.msi
# (wixl) holds the same files; the programs' resources (manifest, icon,
# version) are read back from them. In another fresh prefix the installer
# is installed silently, its Start menu entry starts the window, which
# extracts a handed file, mabrel-extract.exe writes to a console window and a
# listing in code page 932 to a file, and removing it leaves nothing it
# installed nor any default of a file kind changed. Every picture is compared
# byte for byte; any check that fails ends the script with a message.
# Screenshots of the window, the chooser, a run's message, the installed
# window, the installed programs and the console are left in the work
# folder's check/.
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
  xz-utils make nasm libz-mingw-w64-dev zip unzip xvfb xdotool imagemagick wixl python3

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
# The preset "windows-package"; Qt and the libraries are those of this work folder.
cmake -S "$root" --preset windows-package -B "$build" \
  -DCMAKE_PREFIX_PATH="$qt;$turbojpeg;$work/googletest;$work/windows-libs" >/dev/null
cmake --build "$build"
# MABREL_PACKAGE_WITHOUT_TESTS=1 packages without them, to look at a package
# while a test under Wine is being mended.
if [ "${MABREL_PACKAGE_WITHOUT_TESTS:-0}" != 1 ]; then
  ctest --test-dir "$build" -j "$jobs" "${mabrel_wine_ctest_options[@]}"
fi

# --- the package ---------------------------------------------------------------
version="$(sed -n 's/^project(Mabrel VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")"
check="$work/check"
fail() {
  echo "package check: $*" >&2
  exit 1
}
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

# --- the programs' resources ---------------------------------------------------
# Read from the files as packaged (stripped): the manifest, the icon (its
# directory and the images of src/app/icons byte for byte) and the version.
for program in Mabrel.exe mabrel-extract.exe; do
  python3 - "$stage/$program" "$root/src/app/icons" "$version" <<'PY' ||
import re, struct, sys
data = open(sys.argv[1], "rb").read()
icons, version = sys.argv[2], sys.argv[3]
pe = struct.unpack_from("<I", data, 0x3C)[0]
sections, optional_size = struct.unpack_from("<H12xH", data, pe + 6)
optional = pe + 24
assert struct.unpack_from("<H", data, optional)[0] == 0x20B, "not a 64-bit program"
rsrc_rva = struct.unpack_from("<I", data, optional + 112 + 2 * 8)[0]
table = optional + optional_size
def offset(rva):
    for i in range(sections):
        size, address, _, raw = struct.unpack_from("<IIII", data, table + 40 * i + 8)
        if address <= rva < address + max(size, 1):
            return raw + rva - address
    raise SystemExit("no section holds the resources")
base = offset(rsrc_rva)
def entries(at):
    named, numbered = struct.unpack_from("<HH", data, base + at + 12)
    for i in range(named + numbered):
        name, target = struct.unpack_from("<II", data, base + at + 16 + 8 * i)
        yield name, target
resources = {}
for kind, names in entries(0):
    for name, languages in entries(names & 0x7FFFFFFF):
        for _, leaf in entries(languages & 0x7FFFFFFF):
            rva, size = struct.unpack_from("<II", data, base + leaf)
            resources[(kind, name)] = data[offset(rva):offset(rva) + size]
def need(condition, what):
    if not condition:
        raise SystemExit(sys.argv[1] + ": " + what)
need(b"longPathAware" in resources.get((24, 1), b""), "no manifest")
group = resources.get((14, 1), b"")
need(len(group) == 6 + 2 * 14, "no icon of two images")
for i, side in enumerate((32, 16)):
    width, _, _, _, _, bits, size, image = struct.unpack_from("<BBBBHHIH", group, 6 + 14 * i)
    png = open("%s/mabrel-%d.png" % (icons, side), "rb").read()
    need(width == side and resources.get((3, image)) == png, "the %d pixel image differs" % side)
info = resources.get((16, 1), b"")
for key in ("FileVersion", "ProductVersion"):
    # The key, NUL, padding to four bytes, the value, NUL (UTF-16).
    pattern = re.escape((key + "\0").encode("utf-16-le")) + b"(\0\0)?" + \
        re.escape((version + "\0").encode("utf-16-le"))
    need(re.search(pattern, info), "no " + key + " " + version)
PY
    fail "the resources of $program are incomplete"
done
echo "both programs carry the manifest, the icon and version $version in their resources"

# --- the installer -----------------------------------------------------------------
# dist/mabrel-<version>-win64.msi, made with msitools' wixl: the same files in
# Program Files\Mabrel, Mabrel in the Start menu, an entry among the
# installed programs with the version (Windows Installer's own), and Mabrel
# offered under "Open with" for the archive kinds the desktop entry claims on
# Linux: a ProgID of its own named in each kind's OpenWithProgids, and the
# kinds as SupportedTypes of Applications\Mabrel.exe. No kind's default is
# touched. Its own codes are fixed, so that a later version replaces it.
declare -A extensions_of=(
  [application/zip]=".zip" [application/x-lha]=".lzh .lha" [application/x-lzh-compressed]=".lzh .lha"
  [application/vnd.rar]=".rar" [application/x-7z-compressed]=".7z" [application/x-tar]=".tar"
  [application/vnd.comicbook+zip]=".cbz" [application/vnd.comicbook-rar]=".cbr"
)
extensions=()
IFS=';' read -ra kinds <<<"$(sed -n 's/^MimeType=//p' "$root/src/app/mabrel.desktop")"
for kind in "${kinds[@]}"; do
  [ -n "${extensions_of[$kind]:-}" ] || fail "no Windows extension for $kind of the desktop entry"
  for extension in ${extensions_of[$kind]}; do
    [[ " ${extensions[*]} " == *" $extension "* ]] || extensions+=("$extension")
  done
done
installer="$work/installer"
rm -rf "$installer" && mkdir -p "$installer"
command='&quot;[INSTALLDIR]Mabrel.exe&quot; &quot;%1&quot;'
{
  cat <<WXS
<?xml version="1.0" encoding="utf-8"?>
<Wix xmlns="http://schemas.microsoft.com/wix/2006/wi">
  <Product Id="*" Name="Mabrel" Version="$version" Manufacturer="Mabrel" Language="1041"
           Codepage="932" UpgradeCode="5d0b7c8e-3f4a-4c6b-9e21-7a8f0d3b6c15">
    <Package InstallerVersion="500" Compressed="yes" InstallScope="perMachine"
             Description="Mabrel $version" Manufacturer="Mabrel" Languages="1041"
             SummaryCodepage="932"/>
    <Media Id="1" Cabinet="mabrel.cab" EmbedCab="yes"/>
    <Icon Id="Mabrel.exe" SourceFile="\$(var.SourceDir)/Mabrel.exe"/>
    <Property Id="ARPPRODUCTICON" Value="Mabrel.exe"/>
    <Directory Id="TARGETDIR" Name="SourceDir">
      <Directory Id="ProgramFiles64Folder">
        <Directory Id="INSTALLDIR" Name="Mabrel"/>
      </Directory>
      <Directory Id="ProgramMenuFolder"/>
    </Directory>
    <DirectoryRef Id="ProgramMenuFolder">
      <Component Id="MenuEntry" Guid="8a4e2f61-0c3d-4b7e-b5a9-1e6d2c7f9a30" Win64="yes">
        <Shortcut Id="MenuShortcut" Name="Mabrel" Description="JPEG picture extractor"
                  Target="[INSTALLDIR]Mabrel.exe" WorkingDirectory="INSTALLDIR" Icon="Mabrel.exe"/>
        <RegistryValue Root="HKLM" Key="Software\\Mabrel" Name="MenuEntry" Type="integer" Value="1"
                       KeyPath="yes"/>
      </Component>
    </DirectoryRef>
    <DirectoryRef Id="INSTALLDIR">
      <Component Id="OpenWith" Guid="c3f1a9d2-6b7e-4e0a-8d45-2b9c0e7f1a64" Win64="yes">
        <RegistryValue Root="HKLM" Key="Software\\Classes\\Mabrel.Archive" Type="string"
                       Value="Archive (Mabrel)" KeyPath="yes"/>
        <RegistryValue Root="HKLM" Key="Software\\Classes\\Mabrel.Archive\\DefaultIcon" Type="string"
                       Value="[INSTALLDIR]Mabrel.exe,0"/>
        <RegistryValue Root="HKLM" Key="Software\\Classes\\Mabrel.Archive\\shell\\open\\command"
                       Type="string" Value="$command"/>
        <RegistryValue Root="HKLM" Key="Software\\Classes\\Applications\\Mabrel.exe" Type="string"
                       Name="FriendlyAppName" Value="Mabrel"/>
        <RegistryValue Root="HKLM" Key="Software\\Classes\\Applications\\Mabrel.exe\\shell\\open\\command"
                       Type="string" Value="$command"/>
WXS
  for extension in "${extensions[@]}"; do
    cat <<WXS
        <RegistryValue Root="HKLM" Key="Software\\Classes\\Applications\\Mabrel.exe\\SupportedTypes"
                       Type="string" Name="$extension" Value=""/>
        <RegistryValue Root="HKLM" Key="Software\\Classes\\$extension\\OpenWithProgids" Type="string"
                       Name="Mabrel.Archive" Value=""/>
WXS
  done
  cat <<WXS
      </Component>
    </DirectoryRef>
    <Feature Id="Mabrel" Level="1">
      <ComponentGroupRef Id="Files"/>
      <ComponentRef Id="MenuEntry"/>
      <ComponentRef Id="OpenWith"/>
    </Feature>
  </Product>
</Wix>
WXS
} >"$installer/mabrel.wxs"
(cd "$stage" && find . -type f | LC_ALL=C sort | wixl-heat -p ./ --component-group Files \
  --var var.SourceDir --directory-ref INSTALLDIR --win64) >"$installer/files.wxs"
rm -f "$root/dist/$name.msi"
# wixl finds the files by paths relative to where it runs.
(cd "$stage" && wixl -a x64 -D SourceDir=. -D Win64=yes -o "$root/dist/$name.msi" \
  "$installer/mabrel.wxs" "$installer/files.wxs")
echo "wrote dist/$name.msi"

# --- proof: a fresh prefix, the zip alone --------------------------------------
mabrel_stop_wineserver
trap - EXIT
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

# --- proof: the installer in a fresh prefix --------------------------------------
# Installed silently into a prefix of its own; the Start menu's shortcut
# starts the window, which extracts a file handed to it, and mabrel-extract
# writes Japanese to a console window and a listing in code page 932 to a
# file; then removing it leaves nothing it installed, and the default program
# of .zip that was there before stays.
mabrel_stop_wineserver
mabrel_wine_prefix "$check/msi-prefix"
# Wine would add the Start menu's shortcut to this machine's own menu.
export WINEDLLOVERRIDES="$WINEDLLOVERRIDES;winemenubuilder.exe=d"
mabrel_start_wineserver
for face in "MS UI Gothic" "Meiryo UI" "Yu Gothic UI" "MS Gothic"; do
  wine reg add 'HKCU\Software\Wine\Fonts\Replacements' /v "$face" /d "Noto Sans CJK JP" /f \
    >/dev/null 2>&1
done
wine reg add 'HKLM\Software\Classes\.zip' /ve /d OtherArchiver.zip /f >/dev/null 2>&1
# What reg prints for a value, without Windows line ends; empty when absent.
registry() {
  wine reg query "$1" "${@:2}" 2>/dev/null | tr -d '\r' || true
}
msi='Z:'"$(tr / '\\' <<<"$root/dist/$name.msi")"
wine msiexec /i "$msi" /qn || fail "msiexec /i failed"
programs="$WINEPREFIX/drive_c/Program Files/Mabrel"
# The Start menu's shortcut: of all users on Windows; Wine's installer puts
# it into the user's own.
start_menu_entry() {
  find "$WINEPREFIX/drive_c" -name Mabrel.lnk -path '*/Start Menu/Programs/*' | head -1
}
(cd "$stage" && find . -type f) >"$check/installed-files"
while read -r file; do
  cmp -s "$stage/$file" "$programs/$file" || fail "the installer did not put $file into Program Files"
done <"$check/installed-files"
menu_entry="$(start_menu_entry)"
[ -n "$menu_entry" ] || fail "no Start menu entry"
grep -q "OtherArchiver.zip" <<<"$(registry 'HKLM\Software\Classes\.zip' /ve)" ||
  fail "the installer took .zip from the program that had it"
for extension in "${extensions[@]}"; do
  grep -q "Mabrel.Archive" <<<"$(registry "HKLM\\Software\\Classes\\$extension\\OpenWithProgids")" ||
    fail "Mabrel is not offered to open $extension"
  grep -q "^ *\\$extension " <<<"$(registry 'HKLM\Software\Classes\Applications\Mabrel.exe\SupportedTypes')" ||
    fail "Mabrel does not list $extension among its types"
done
uninstall_key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall'
entry="$(registry "$uninstall_key" /s | awk -v RS= '/DisplayName +REG_SZ +Mabrel\n/')"
grep -Eq "DisplayVersion +REG_SZ +$version$" <<<"$entry" ||
  fail "no uninstall entry with version $version: $entry"
echo "msiexec installed Program Files\\Mabrel, a Start menu entry, \"Open with\" for" \
  "${extensions[*]} and an uninstall entry of version $version"

# The shortcut starts the window; a second start hands it a file, which it
# extracts next to the file.
mkdir -p "$WINEPREFIX/drive_c/album"
cp "$app/photos.bin" "$WINEPREFIX/drive_c/album/installed.bin"
wine start /unix "$menu_entry" >/dev/null 2>&1
window="$(wait_window '^Mabrel$' 120)" || fail "the Start menu entry showed no window"
sleep 3
import -window root "$check/installed.png"
echo "the Start menu entry started Mabrel (see $check/installed.png)"
status=0
(cd "$WINEPREFIX/drive_c/album" && timeout 120 wine 'C:\Program Files\Mabrel\Mabrel.exe' \
  installed.bin >/dev/null 2>&1) || status=$?
[ "$status" = 0 ] || fail "a second start of the installed Mabrel.exe ended with status $status"
wait_picture "$WINEPREFIX/drive_c/album/installed_001.jpg" "$check/red.jpg" ||
  fail "the installed Mabrel did not extract the handed file"
echo "the installed Mabrel extracted installed.bin byte for byte"
box="$(wait_window '^Mabrel$' 60)" || fail "no message at the end of the installed run"
press "$box" Return
window="$(wait_window '^Mabrel_' 10)" || fail "the main window went"
mabrel_pid=""
press "$window" alt+F4
for _ in $(seq 60); do
  [ -z "$(xdotool search --onlyvisible --name '^Mabrel' 2>/dev/null)" ] && break
  sleep 1
done

# The installed programs' list, as Windows' control panel shows it.
wine control appwiz.cpl >/dev/null 2>&1 &
control_pid=$!
sleep 8
import -window root "$check/programs.png"
kill "$control_pid" 2>/dev/null || true
wait "$control_pid" 2>/dev/null || true
echo "the installed programs' list (see $check/programs.png)"

# The console: a batch file in code page 932, as a Japanese user writes one,
# extracts from a Japanese name, lists it into a file and types the file.
cp "$app/photos.bin" "$WINEPREFIX/drive_c/album/写真.bin"
printf '%s\r\n' '@echo off' 'cd /d C:\album' \
  '"C:\Program Files\Mabrel\mabrel-extract.exe" 写真.bin' \
  '"C:\Program Files\Mabrel\mabrel-extract.exe" -l 写真.bin > 一覧.txt' 'type 一覧.txt' |
  iconv -f UTF-8 -t CP932 >"$WINEPREFIX/drive_c/album/console.bat"
wine wineconsole cmd /k 'C:\album\console.bat' >/dev/null 2>&1 &
console_pid=$!
wait_picture "$WINEPREFIX/drive_c/album/写真_001.jpg" "$check/red.jpg" ||
  fail "mabrel-extract.exe in the console did not extract 写真.bin"
# (The C runtime ends a line of a redirected stream with CR LF, as Windows
# text files do.)
printf '001\t6\t%s\tC:\\album\\写真_001.jpg\r\n' "$(stat -c %s "$check/red.jpg")" |
  iconv -f UTF-8 -t CP932 >"$check/listing.expected"
for _ in $(seq 30); do
  cmp -s "$check/listing.expected" "$WINEPREFIX/drive_c/album/一覧.txt" && break
  sleep 1
done
cmp "$check/listing.expected" "$WINEPREFIX/drive_c/album/一覧.txt" ||
  fail "the redirected listing is not in code page 932"
sleep 3
import -window root "$check/console.png"
kill "$console_pid" 2>/dev/null || true
wait "$console_pid" 2>/dev/null || true
echo "mabrel-extract.exe wrote its listing to a file in code page 932 (see $check/console.png)"

# Removed, it leaves nothing of what it installed, and .zip as it was.
wineserver --kill 2>/dev/null || true
wineserver --wait 2>/dev/null || true
mabrel_start_wineserver
wine msiexec /x "$msi" /qn || fail "msiexec /x failed"
while read -r file; do
  [ ! -e "$programs/$file" ] || fail "msiexec /x left $file"
done <"$check/installed-files"
[ -z "$(start_menu_entry)" ] || fail "msiexec /x left the Start menu entry"
for key in 'HKLM\Software\Classes\Applications\Mabrel.exe' 'HKLM\Software\Classes\Mabrel.Archive' \
  'HKLM\Software\Mabrel'; do
  [ -z "$(registry "$key" /s | grep 'REG_')" ] || fail "msiexec /x left $key: $(registry "$key" /s)"
done
for extension in "${extensions[@]}"; do
  ! grep -q "Mabrel" <<<"$(registry "HKLM\\Software\\Classes\\$extension" /s)" ||
    fail "msiexec /x left Mabrel under $extension"
done
grep -q "OtherArchiver.zip" <<<"$(registry 'HKLM\Software\Classes\.zip' /ve)" ||
  fail "removing Mabrel changed the program of .zip"
[ -z "$(registry "$uninstall_key" /s | awk -v RS= '/DisplayName +REG_SZ +Mabrel\n/')" ] ||
  fail "msiexec /x left the uninstall entry"
left="$(cd "$WINEPREFIX/drive_c/Program Files" && find Mabrel 2>/dev/null | tr '\n' ' ')"
echo "msiexec /x removed everything it installed (left in Program Files: ${left:-nothing})"
