#!/usr/bin/env bash
# Makes the Debian package from build/ (or $MABREL_BUILD_DIR) with cpack,
# unpacks it into a scratch root with dpkg-deb and checks it: the files it
# holds and nothing else, its dependencies and recommendations, the desktop
# entry and the AppStream metadata (validated; the entry claims only the
# archive kinds and, with xdg-mime beside a PDF viewer, becomes the default of
# nothing else), the manual page as man shows it, and that both programs
# in it start: mabrel-extract prints its version and extracts a sample, and a
# copy of Mabrel keeps running (offscreen) while a second start ends at once
# with status 0, handing it a file whose picture the first copy then writes,
# and a start as the desktop entry makes it follows the user's settings folder.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"

# The packaged Mabrel keeps its one-copy lock and its socket in
# /tmp/mabrel-<uid>: as root the check gives that folder a tmpfs of its own in
# a mount namespace of its own, so a copy the user has open, or a test running
# beside it, is neither disturbed nor mistaken for this one.
if [ -z "${MABREL_CHECK_OWN_TMP:-}" ] && [ "$(id -u)" -eq 0 ]; then
  export MABREL_CHECK_OWN_TMP=1
  exec unshare --mount --propagation private -- bash -c '
    lock_folder="/tmp/mabrel-$(id -u)"
    mkdir -p -m 0700 "$lock_folder" &&
      mount -t tmpfs -o mode=0700 tmpfs "$lock_folder" &&
      exec "$0" "$@"' "$0" "$@"
fi
build="${MABREL_BUILD_DIR:-$root/build}"

fail() {
  echo "check-package: $*" >&2
  exit 1
}

scratch="$(mktemp -d)"
mabrel_pid=""
cleanup() {
  if [ -n "$mabrel_pid" ]; then
    kill "$mabrel_pid" 2>/dev/null || true
    wait "$mabrel_pid" 2>/dev/null || true
  fi
  rm -rf "$scratch"
}
trap cleanup EXIT

rm -rf "$build/package"
(cd "$build" && cpack -G DEB -B "$build/package" >"$scratch/cpack.log") ||
  { cat "$scratch/cpack.log" >&2; fail "cpack failed"; }
debs=("$build"/package/mabrel_*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || fail "expected one package in $build/package"
deb="${debs[0]}"

# Control fields.
[ "$(dpkg-deb -f "$deb" Package)" = mabrel ] || fail "package name"
depends="$(dpkg-deb -f "$deb" Depends)"
libraries=(libqt6widgets6 libqt6network6 libstdc++6)
# mabrel-extract's --archives and --verify, where the build has them.
grep -qx "MABREL_ARCHIVES:BOOL=ON" "$build/CMakeCache.txt" && libraries+=(libarchive)
# The Sleuth Kit, loaded when an image is opened, named by the package.
grep -qx "MABREL_FILESYSTEM:BOOL=ON" "$build/CMakeCache.txt" && libraries+=(libtsk)
# (TurboJPEG only when linked as the system's shared library: the TurboJPEG 3
# that scripts/build.sh builds is linked statically.)
grep -qx "MABREL_VERIFY:BOOL=ON" "$build/CMakeCache.txt" &&
  grep -q '^pkgcfg_lib_TurboJpeg_turbojpeg:FILEPATH=.*\.so$' "$build/CMakeCache.txt" &&
  libraries+=(libturbojpeg)
for library in "${libraries[@]}"; do
  [[ "$depends" == *"$library"* ]] || fail "Depends lacks $library: $depends"
done
recommends="$(dpkg-deb -f "$deb" Recommends)"
[ "$recommends" = xdg-utils ] || fail "Recommends is not xdg-utils: $recommends"

# The files, exactly.
unpacked="$scratch/root"
dpkg-deb -x "$deb" "$unpacked"
appstream_id=io.github.mabrel.mabrel
expected="$scratch/expected"
cat >"$expected" <<LIST
usr/bin/Mabrel
usr/bin/mabrel-extract
usr/share/applications/mabrel.desktop
usr/share/icons/hicolor/16x16/apps/mabrel.png
usr/share/icons/hicolor/32x32/apps/mabrel.png
usr/share/man/man1/mabrel-extract.1.gz
usr/share/metainfo/$appstream_id.metainfo.xml
LIST
(cd "$unpacked" && find . -type f -o -type l | sed 's|^\./||' | LC_ALL=C sort) >"$scratch/actual"
diff -u "$expected" "$scratch/actual" >&2 || fail "the package holds other files than expected"
for side in 16 32; do
  cmp -s "$unpacked/usr/share/icons/hicolor/${side}x$side/apps/mabrel.png" \
    "$root/src/app/icons/mabrel-$side.png" || fail "the ${side}x$side icon differs"
done

# Metadata, validated.
desktop-file-validate "$unpacked/usr/share/applications/mabrel.desktop" ||
  fail "the desktop entry is not valid"
appstreamcli validate --no-net --pedantic "$unpacked/usr/share/metainfo/$appstream_id.metainfo.xml" \
  >"$scratch/appstream.log" || { cat "$scratch/appstream.log" >&2; fail "AppStream metadata"; }
grep -qx "  <launchable type=\"desktop-id\">mabrel.desktop</launchable>" \
  "$unpacked/usr/share/metainfo/$appstream_id.metainfo.xml" || fail "metadata names no launcher"

# Installing offers Mabrel in "Open with" for the archive kinds and makes it
# the default for nothing else: desktops without a choice of their own take
# the first entry claiming a type, so what it claims is the list below, and
# a PDF viewer, a disk-image mounter and any unknown file keep their
# handlers. The scratch data folders hold the package's entry and a viewer.
desktop="$unpacked/usr/share/applications/mabrel.desktop"
archive_kinds="application/zip;application/x-lha;application/x-lzh-compressed;application/vnd.rar;\
application/x-7z-compressed;application/x-tar;application/vnd.comicbook+zip;\
application/vnd.comicbook-rar;"
[ "$(sed -n 's/^MimeType=//p' "$desktop")" = "$archive_kinds" ] ||
  fail "the desktop entry claims other types: $(grep '^MimeType=' "$desktop")"
grep -q '^InitialPreference=' "$desktop" && fail "the desktop entry asks to be preferred"
xdg="$scratch/xdg"
mkdir -p "$xdg/data/applications" "$xdg/config" "$xdg/home"
cp "$desktop" "$xdg/data/applications/"
printf '[Desktop Entry]\nType=Application\nName=Viewer\nExec=viewer %%f\nMimeType=%s\n' \
  "application/pdf;" >"$xdg/data/applications/viewer.desktop"
update-desktop-database "$xdg/data/applications"
default_for() {
  XDG_DATA_DIRS="$xdg/data" XDG_DATA_HOME="$xdg/home" XDG_CONFIG_HOME="$xdg/config" \
    XDG_CONFIG_DIRS="$xdg/config" XDG_CURRENT_DESKTOP="" xdg-mime query default "$1"
}
for type in application/pdf application/octet-stream application/x-cd-image \
  application/x-raw-disk-image; do
  [ "$(default_for "$type")" != mabrel.desktop ] || fail "installing makes Mabrel the default for $type"
done
[ "$(default_for application/pdf)" = viewer.desktop ] || fail "the PDF viewer lost its files"
[ "$(default_for application/vnd.comicbook+zip)" = mabrel.desktop ] ||
  fail "Mabrel is not offered for comic book archives"

# The manual page, as "man mabrel-extract" shows it once installed.
page="$(MANPATH="$unpacked/usr/share/man" MANWIDTH=80 man -P cat mabrel-extract 2>"$scratch/man.log")" ||
  { cat "$scratch/man.log" >&2; fail "man mabrel-extract"; }
[ ! -s "$scratch/man.log" ] || { cat "$scratch/man.log" >&2; fail "man warns"; }
grep -q "mabrel-extract - save the JPEG pictures stored inside files" <<<"$page" ||
  fail "the manual page has no NAME line"
for option in --any-jpeg --archives --unpack-limit --verify; do
  grep -q -- "$option" <<<"$page" || fail "the manual page lacks $option"
done

# The programs start.
version="$("$unpacked/usr/bin/mabrel-extract" --version)"
[ "$version" = "mabrel-extract $(dpkg-deb -f "$deb" Version)" ] || fail "version: $version"

# A sample holding one picture between other bytes.
convert -size 16x16 xc:red -quality 90 "$scratch/red.jpg"
{ head -c 5000 /dev/zero; cat "$scratch/red.jpg"; head -c 3000 /dev/zero; } >"$scratch/sample.bin"
"$unpacked/usr/bin/mabrel-extract" -q -d "$scratch" "$scratch/sample.bin"
cmp -s "$scratch/red.jpg" "$scratch/sample_001.jpg" || fail "mabrel-extract did not extract the sample"

export QT_QPA_PLATFORM=offscreen XDG_RUNTIME_DIR="$scratch/runtime"
mkdir -m 700 "$XDG_RUNTIME_DIR"
mkdir "$scratch/work"
cd "$scratch/work"
"$unpacked/usr/bin/Mabrel" >"$scratch/mabrel.log" 2>&1 &
mabrel_pid=$!
# Up once it listens for files, on a socket beside its lock.
channel="/tmp/mabrel-$(id -u)/mabrel.files"
for _ in $(seq 200); do
  kill -0 "$mabrel_pid" 2>/dev/null || fail "Mabrel ended by itself"
  [ -S "$channel" ] && break
  sleep 0.1
done
[ -S "$channel" ] || fail "Mabrel never started listening"
# A second start without files ends at once, silently.
status=0
output="$(timeout 10 "$unpacked/usr/bin/Mabrel" 2>&1)" || status=$?
[ "$status" -eq 0 ] || fail "the second start ended with status $status: $output"
[ -z "$output" ] || fail "the second start printed: $output"
# "Open with" on a second start: the running copy extracts next to the file.
mkdir "$scratch/in"
cp "$scratch/sample.bin" "$scratch/in/"
timeout 20 "$unpacked/usr/bin/Mabrel" "$scratch/in/sample.bin" || fail "the handing start failed"
for _ in $(seq 100); do
  cmp -s "$scratch/red.jpg" "$scratch/in/sample_001.jpg" && break
  sleep 0.1
done
cmp -s "$scratch/red.jpg" "$scratch/in/sample_001.jpg" || fail "the running copy did not extract the file"
kill -0 "$mabrel_pid" 2>/dev/null || fail "Mabrel ended by itself"

# Started from the menu or "Open with" as the desktop entry says, in whatever
# folder the launcher has as current (here a home folder), Mabrel keeps its
# settings in the user's settings folder: it follows the Mabrel.ini there,
# not one the current folder holds.
kill "$mabrel_pid" && wait "$mabrel_pid" 2>/dev/null || true
mabrel_pid=""
exec_line="$(sed -n 's/^Exec=//p' "$unpacked/usr/share/applications/mabrel.desktop")"
[ "$exec_line" = "Mabrel --user-settings %F" ] || fail "the desktop entry starts: $exec_line"
export XDG_CONFIG_HOME="$scratch/config"
mkdir -p "$XDG_CONFIG_HOME/mabrel" "$scratch/kept" "$scratch/home" "$scratch/not-kept"
printf '"%s",""\r\n' "$scratch/kept" >"$XDG_CONFIG_HOME/mabrel/Mabrel.ini"
printf '"%s",""\r\n' "$scratch/not-kept" >"$scratch/home/Mabrel.ini"
cd "$scratch/home"
"$unpacked/usr/bin/Mabrel" --user-settings "$scratch/in/sample.bin" >"$scratch/menu.log" 2>&1 &
mabrel_pid=$!
for _ in $(seq 100); do
  cmp -s "$scratch/red.jpg" "$scratch/kept/sample_001.jpg" && break
  sleep 0.1
done
cmp -s "$scratch/red.jpg" "$scratch/kept/sample_001.jpg" ||
  fail "the desktop entry's start did not follow the user's settings folder"
[ -z "$(ls -A "$scratch/not-kept")" ] || fail "the desktop entry's start followed its current folder"
echo "check-package: $(basename "$deb") is complete and its programs work" >&2
