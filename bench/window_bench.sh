#!/usr/bin/env bash
# The window's benchmark: the real Mabrel window under Xvfb against
# mabrel-extract on the same source, and the chooser on a large folder.
#
#   ./bench/window_bench.sh [--mib N] [--pictures P] [--runs R] [--files F]
#
# 1. Generates (once, kept in $MABREL_BENCH_DIR, default build/window-bench) a
#    source of N MiB (1024) holding P pictures (187) between stretches of zero
#    bytes, warms the page cache with it, and times R runs (5) of each, taking
#    turns:
#    - mabrel-extract on it: the whole process, wall and CPU time;
#    - the window: from the Enter that starts the run in the chooser (Enter in
#      the file list acts as a double-click) to the last picture on disk, wall
#      time and the window process's CPU time over the same span.
# 2. Lists a folder of F empty files (100000) in the chooser: the time from
#    the click on "load file" to the chooser on the screen, beside `ls -f` of
#    the same folder; then the time and CPU the window takes for 300 presses of
#    Down (each picks the next file) and 100 of Page Down.
# Medians are printed side by side with their reference.
#
# Runs as root in a mount namespace of its own with a private /tmp, so that its
# copy of the program never meets another copy (the single-instance lock lives
# in /tmp) and its display is its own.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${MABREL_BUILD_DIR:-$root/build}"

if [ -z "${MABREL_BENCH_NS:-}" ]; then
  "$root/scripts/install-deps.sh"
  "$root/scripts/build.sh" >/dev/null
  exec unshare --mount --propagation private \
    env MABREL_BENCH_NS=1 MABREL_BUILD_DIR="$build" "$0" "$@"
fi

mib=1024 count=187 runs=5 files=100000
while [ $# -gt 0 ]; do
  case "$1" in
    --mib) mib="$2"; shift 2 ;;
    --pictures) count="$2"; shift 2 ;;
    --runs) runs="$2"; shift 2 ;;
    --files) files="$2"; shift 2 ;;
    *) echo "usage: $0 [--mib N] [--pictures P] [--runs R] [--files F]" >&2; exit 2 ;;
  esac
done

mount -t tmpfs -o size=64m,mode=1777 tmpfs /tmp
work="${MABREL_BENCH_DIR:-$build/window-bench}"
mkdir -p "$work"
export LANG=C.UTF-8 XDG_RUNTIME_DIR=/tmp/runtime
mkdir -p -m 700 "$XDG_RUNTIME_DIR"
program="$build/src/app/Mabrel"
extract="$build/src/cli/mabrel-extract"

# shellcheck source=../scripts/virtual_display.sh
. "$root/scripts/virtual_display.sh"

now() { date +%s%N; }
# CPU time of process $1 so far, in nanoseconds (user + system, all threads).
cpu() {
  local fields
  read -r -a fields <"/proc/$1/stat"
  # Fields 14 and 15 (utime, stime) in clock ticks; the name in field 2 has no
  # spaces here.
  echo $(((fields[13] + fields[14]) * 1000000000 / $(getconf CLK_TCK)))
}
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
ms() { awk -v ns="$1" 'BEGIN { printf "%.0f", ns / 1e6 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

# --- the source -------------------------------------------------------------
source_dir="$work/source-$mib-$count"
source="$source_dir/bench.bin"
if [ ! -s "$source" ]; then
  echo "generating a $mib MiB source of $count pictures in $source_dir ..." >&2
  rm -rf "$source_dir"
  mkdir -p "$source_dir"
  pics="$work/pictures"
  mkdir -p "$pics"
  for i in 1 2 3 4 5 6 7 8; do
    [ -s "$pics/$i.jpg" ] || convert -seed "$i" -size 1024x768 plasma: -strip -quality 92 "$pics/$i.jpg"
  done
  total=0
  for ((i = 0; i < count; i++)); do total=$((total + $(stat -c %s "$pics/$((i % 8 + 1)).jpg"))); done
  gap=$(((mib * 1048576 - total) / (count + 1)))
  [ "$gap" -gt 0 ] || { echo "the pictures do not fit in $mib MiB" >&2; exit 1; }
  {
    head -c "$gap" /dev/zero
    for ((i = 0; i < count; i++)); do
      cat "$pics/$((i % 8 + 1)).jpg"
      head -c "$gap" /dev/zero
    done
  } >"$source"
fi
rm -f "$source_dir"/*.jpg "$source_dir/Mabrel.ini"
cat "$source" >/dev/null

# --- the display ------------------------------------------------------------
start_display /tmp/display
openbox >/dev/null 2>&1 &
pids+=($!)
sleep 1

# Starts the window in folder $1; sets $window_pid and $main.
start_window() {
  (cd "$1" && exec "$program") &
  window_pid=$!
  main=$(xdotool search --sync --onlyvisible --name '^Mabrel$' | head -n 1)
}
stop_window() {
  kill "$window_pid" 2>/dev/null || true
  wait "$window_pid" 2>/dev/null || true
}
# Clicks "load file" (at 224, 8, 57 x 25 pixels) and waits for the chooser.
open_chooser() {
  xdotool mousemove --window "$main" 252 20 click 1
  chooser=$(xdotool search --sync --onlyvisible --name '^抽出 or 抽出先の設定$' | head -n 1)
}

# --- the runs ---------------------------------------------------------------
# mabrel-extract and the window take turns, so that both see the same load.
out="$work/out"
# One run of mabrel-extract into $out, appended to extract_wall and extract_cpu.
extract_once() {
  rm -rf "$out"
  mkdir "$out"
  TIMEFORMAT='%R %U %S'
  local times real user sys
  times=$({ time "$extract" -q -d "$out" "$source" >/dev/null; } 2>&1)
  read -r real user sys <<<"$times"
  extract_wall+=("$(awk -v t="$real" 'BEGIN { printf "%.0f", t * 1e9 }')")
  extract_cpu+=("$(awk -v u="$user" -v s="$sys" 'BEGIN { printf "%.0f", (u + s) * 1e9 }')")
}
extract_wall=() extract_cpu=()
extract_once
found=$(find "$out" -name '*.jpg' | wc -l)
last="$source_dir/bench_$(printf %03d "$found").jpg"
extract_wall=() extract_cpu=()
window_wall=() window_cpu=()
for ((r = 0; r < runs; r++)); do
  extract_once
  rm -f "$source_dir"/*.jpg "$source_dir/Mabrel.ini"
  start_window "$source_dir"
  open_chooser
  # The first file of the list (which starts at 200, 8) is the source.
  xdotool mousemove --window "$chooser" 240 17 click 1
  sleep 0.5
  c0=$(cpu "$window_pid")
  t0=$(now)
  xdotool key --delay 0 Return
  while [ ! -e "$last" ]; do sleep 0.001; done
  t1=$(now)
  c1=$(cpu "$window_pid")
  window_wall+=($((t1 - t0)))
  window_cpu+=($((c1 - c0)))
  stop_window
done
made=$(find "$source_dir" -name '*.jpg' | wc -l)
[ "$made" -eq "$found" ] || echo "warning: the window wrote $made pictures, mabrel-extract $found" >&2
rm -f "$source_dir"/*.jpg "$source_dir/Mabrel.ini"

# The part of the window's time that is xdotool starting and reaching the
# display before its key arrives.
xdotool_wall=()
for ((r = 0; r < runs; r++)); do
  t0=$(now)
  xdotool getactivewindow >/dev/null
  xdotool_wall+=($(($(now) - t0)))
done

ew=$(printf '%s\n' "${extract_wall[@]}" | median)
ec=$(printf '%s\n' "${extract_cpu[@]}" | median)
ww=$(printf '%s\n' "${window_wall[@]}" | median)
wc_=$(printf '%s\n' "${window_cpu[@]}" | median)
echo "source: $mib MiB, $found pictures; medians of $runs runs, page cache warm"
printf '%-44s %8s ms wall %8s ms CPU\n' "mabrel-extract" "$(ms "$ew")" "$(ms "$ec")"
printf '%-44s %8s ms wall %8s ms CPU   (%s x, %s x)\n' "window, Enter in the chooser to last picture" \
  "$(ms "$ww")" "$(ms "$wc_")" "$(ratio "$ww" "$ew")" "$(ratio "$wc_" "$ec")"
printf '%-44s %8s ms wall\n' "  of which xdotool's own start, about" \
  "$(ms "$(printf '%s\n' "${xdotool_wall[@]}" | median)")"

# --- the chooser on a large folder -------------------------------------------
many="$work/folder-$files"
if [ "$(find "$many" -maxdepth 1 -type f 2>/dev/null | wc -l)" -ne "$files" ]; then
  echo "making $files files in $many ..." >&2
  rm -rf "$many"
  mkdir -p "$many"
  (cd "$many" && seq -f 'file-%06g.bin' 1 "$files" | xargs touch)
fi
list_wall=() ls_wall=() down_wall=() down_cpu=() page_wall=() page_cpu=()
# Waits until process $1 has used no CPU for 100 ms.
settle() {
  local before after
  after=$(cpu "$1")
  while :; do
    before=$after
    sleep 0.1
    after=$(cpu "$1")
    [ "$after" -eq "$before" ] && break
  done
}
for ((r = 0; r < runs; r++)); do
  t0=$(now)
  ls -f "$many" >/dev/null
  ls_wall+=($(($(now) - t0)))

  start_window "$many"
  settle "$window_pid"
  xdotool mousemove --window "$main" 252 20 click 1
  t0=$(now)
  until chooser=$(xdotool search --onlyvisible --name '^抽出 or 抽出先の設定$'); do :; done
  list_wall+=($(($(now) - t0)))
  chooser=$(head -n 1 <<<"$chooser")
  settle "$window_pid"
  xdotool mousemove --window "$chooser" 240 17 click 1
  settle "$window_pid"
  for keys in "300 Down" "100 Next"; do
    read -r n key <<<"$keys"
    c0=$(cpu "$window_pid")
    t0=$(now)
    xdotool key --delay 0 --repeat "$n" "$key"
    settle "$window_pid"
    # settle's last quiet 100 ms are no work.
    t=$(($(now) - t0 - 100000000))
    c=$(($(cpu "$window_pid") - c0))
    if [ "$key" = Down ]; then
      down_wall+=($((t / n))) down_cpu+=($((c / n)))
    else
      page_wall+=($((t / n))) page_cpu+=($((c / n)))
    fi
  done
  stop_window
done
us() { awk -v ns="$1" 'BEGIN { printf "%.0f", ns / 1e3 }'; }
echo "chooser on a folder of $files files; medians of $runs runs"
printf '%-44s %8s ms        beside ls -f: %s ms\n' "click on load file to the chooser shown" \
  "$(ms "$(printf '%s\n' "${list_wall[@]}" | median)")" "$(ms "$(printf '%s\n' "${ls_wall[@]}" | median)")"
printf '%-44s %8s us wall %8s us CPU\n' "one Down (picks the next file)" \
  "$(us "$(printf '%s\n' "${down_wall[@]}" | median)")" "$(us "$(printf '%s\n' "${down_cpu[@]}" | median)")"
printf '%-44s %8s us wall %8s us CPU\n' "one Page Down" \
  "$(us "$(printf '%s\n' "${page_wall[@]}" | median)")" "$(us "$(printf '%s\n' "${page_cpu[@]}" | median)")"
