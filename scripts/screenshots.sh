#!/usr/bin/env bash
# Takes the README's pictures of the program, docs/main-window.png,
# docs/chooser.png and docs/context-menu.png: starts Mabrel on a virtual X
# display with a small window manager, clicks "load file", picks a source in
# the chooser and grabs it, extracts, grabs the main window at the end of the
# run, and then opens its context menu and grabs that.
#
# Given a folder (./scripts/screenshots.sh /tmp/shots), it also grabs there the
# windows the README does not show: the confirmation of 抽出先を上記ﾌｫﾙﾀﾞにする,
# the message at the end of a run, the chooser listing names that are not
# UTF-8 with a source picked by typing, and the main window after a run of
# 1625 pictures (a four-digit status).
#
# Openbox draws every title-bar button of its layout whether or not the window
# offers that action, so each picture gets a layout with just the window's own
# buttons: minimise and close for the main window, close for the chooser.
#
# Runs as root in a mount namespace of its own, where scratch tmpfs volumes stand
# in for /home, so that the folder shown in the chooser is a plain example one
# rather than a path of the machine the pictures were taken on, and for /tmp,
# so that a copy of the program running outside is not taken for this one.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${MABREL_BUILD_DIR:-$root/build}"

if [ -z "${MABREL_SCREENSHOTS_NS:-}" ]; then
  "$root/scripts/install-deps.sh"
  "$root/scripts/build.sh"
  extra=()
  if [ $# -gt 0 ]; then
    mkdir -p "$1"
    extra=("$(cd "$1" && pwd)")
  fi
  exec unshare --mount --propagation private \
    env MABREL_SCREENSHOTS_NS=1 MABREL_BUILD_DIR="$build" "$0" "${extra[@]}"
fi
extra="${1:-}"

mount -t tmpfs -o size=64m tmpfs /home
if [ -n "$extra" ]; then
  # Bound into the scratch /home, the folder stays reachable under the new /tmp.
  mkdir /home/shots
  mount --bind "$extra" /home/shots
  extra=/home/shots
fi
mount -t tmpfs -o size=16m tmpfs /tmp
demo="/home/user/ダウンロード"
mkdir -p "$demo/写真" "/home/user/.runtime"
chmod 700 /home/user/.runtime
# A stand-in archive: three pictures stored between stretches of other bytes.
for i in 1 2 3; do
  convert -seed "$i" -size 320x240 plasma: -strip -quality 90 "/home/user/$i.jpg"
done
{
  head -c 300000 /dev/zero
  cat /home/user/1.jpg
  head -c 200000 /dev/zero
  cat /home/user/2.jpg /home/user/3.jpg
  head -c 250000 /dev/zero
} >"$demo/photos.lzh"
head -c 420000 /dev/urandom >"$demo/scan.pdf"
head -c 2000 /dev/urandom >"$demo/readme.txt"
cd "$demo"

export XDG_RUNTIME_DIR=/home/user/.runtime LANG=C.UTF-8
# shellcheck source=virtual_display.sh
. "$root/scripts/virtual_display.sh"
start_display /home/user/display
# The system's openbox settings with the title-bar layout given as $1.
title_layout() {
  sed "s|<titleLayout>.*</titleLayout>|<titleLayout>$1</titleLayout>|" \
    /etc/xdg/openbox/rc.xml >/home/user/openbox-rc.xml
}
title_layout NLIC
openbox --config-file /home/user/openbox-rc.xml &
pids+=($!)
sleep 1

"$build/src/app/Mabrel" &
pids+=($!)
main=$(xdotool search --sync --onlyvisible --name '^Mabrel$' | head -n 1)

# "load file" sits at 224, 8 and is 57 x 25 pixels.
xdotool mousemove --window "$main" 252 20 click 1
chooser=$(xdotool search --sync --onlyvisible --name '^抽出 or 抽出先の設定$' | head -n 1)
title_layout NLC
openbox --reconfigure
sleep 1
# The first file in the file list, which starts at 200, 8.
xdotool mousemove --window "$chooser" 240 17 click 1
sleep 1
import -window "$chooser" -frame "$root/docs/chooser.png"
if [ -n "$extra" ]; then
  # 抽出先を上記ﾌｫﾙﾀﾞにする sits at 8, 168 and is 148 x 21 pixels; Escape
  # cancels its confirmation.
  xdotool mousemove --window "$chooser" 82 178 click 1
  sleep 1
  import -window "$(xdotool getactivewindow)" -frame "$extra/confirm.png"
  xdotool key Escape
  sleep 1
fi

# "抽出" sits at 328, 208 and is 41 x 19 pixels; the run ends in a message box.
xdotool mousemove --window "$chooser" 348 217 click 1
xdotool search --sync --onlyvisible --name '^Mabrel_' >/dev/null
xdotool search --sync --onlyvisible --name '^Mabrel$' >/dev/null
sleep 1
[ -n "$extra" ] && import -window "$(xdotool getactivewindow)" -frame "$extra/message.png"
# The box has the focus; Return presses its OK.
xdotool key Return
sleep 1
title_layout NLIC
openbox --reconfigure
sleep 1
import -window "$main" -frame "$root/docs/main-window.png"
echo "wrote docs/main-window.png and docs/chooser.png" >&2

# The context menu, opened with the right button near the window's left edge
# once the run has given "作成先を開く" a folder. The menu is a window of its
# own, so the picture is cut from the screen: the main window with its frame,
# and the menu where it reaches beyond them.
xdotool mousemove --window "$main" 12 24 click 3
sleep 1
menu_window=$(xdotool search --onlyvisible --class '^Mabrel$' | grep -vx "$main" | tail -n 1)
[ -n "$menu_window" ] || { echo "screenshots: the context menu did not open" >&2; exit 1; }
# Absolute place and size of a window's contents, from xwininfo.
geometry() {
  xwininfo -id "$1" | awk '/Absolute upper-left X/ {x=$4} /Absolute upper-left Y/ {y=$4}
    /Width:/ {w=$2} /Height:/ {h=$2} END {print x, y, w, h}'
}
read -r main_x main_y main_w main_h < <(geometry "$main")
read -r menu_x menu_y menu_w menu_h < <(geometry "$menu_window")
# The frame's widths: left, right, top, bottom.
IFS=', ' read -r frame_l frame_r frame_t frame_b < <(xprop -id "$main" _NET_FRAME_EXTENTS |
  sed 's/.*= //')
left=$((main_x - frame_l)) top=$((main_y - frame_t))
right=$((main_x + main_w + frame_r)) bottom=$((main_y + main_h + frame_b))
((menu_x + menu_w > right)) && right=$((menu_x + menu_w))
((menu_y + menu_h > bottom)) && bottom=$((menu_y + menu_h))
import -window root -crop "$((right - left))x$((bottom - top))+$left+$top" +repage \
  "$root/docs/context-menu.png"
xdotool key Escape
echo "wrote docs/context-menu.png" >&2
[ -z "$extra" ] && exit 0

# 1625 small pictures, named to be listed last; picked with End and Enter.
convert -seed 4 -size 8x8 plasma: -strip -quality 50 /home/user/tiny.jpg
for _ in $(seq 1625); do cat /home/user/tiny.jpg; done >"$demo/zz-many.bin"
# Names that are not UTF-8: "写真.lzh" in Shift_JIS, "café.pdf" in Latin-1.
head -c 1000 /dev/urandom >"$demo/$(printf '\x8e\xca\x90\x5e.lzh')"
head -c 1000 /dev/urandom >"$demo/$(printf 'caf\xe9.pdf')"
xdotool mousemove --window "$main" 252 20 click 1
chooser=$(xdotool search --sync --onlyvisible --name '^抽出 or 抽出先の設定$' | head -n 1)
sleep 1
xdotool mousemove --window "$chooser" 240 17 click 1
# Typing a name's start highlights it, which picks it; Enter extracts.
xdotool type zz
sleep 1
import -window "$chooser" -frame "$extra/chooser-names.png"
xdotool key Return
xdotool search --sync --onlyvisible --name '^Mabrel_.*zz-many' >/dev/null
sleep 2
xdotool key Return
sleep 1
import -window "$main" -frame "$extra/main-1625.png"
echo "wrote $extra/confirm.png, message.png, chooser-names.png and main-1625.png" >&2
