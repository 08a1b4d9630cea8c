# Sourced by the scripts that drive the real window (screenshots.sh,
# bench/window_bench.sh): a virtual X display of their own and the clean-up of
# what they start.
#
#   start_display FILE   starts Xvfb on a free display number (written to
#                        FILE), waits until it answers and exports DISPLAY.
#   pids+=($!)           after starting anything else in the background;
#                        everything listed is ended on exit, newest first, so
#                        that nothing outlives the display it talks to.

pids=()
cleanup() {
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    kill "${pids[i]}" 2>/dev/null || true
    wait "${pids[i]}" 2>/dev/null || true
  done
}
trap cleanup EXIT

start_display() {
  Xvfb -displayfd 3 -screen 0 800x500x24 -nolisten tcp 3>"$1" &
  pids+=($!)
  for _ in $(seq 100); do [ -s "$1" ] && break; sleep 0.1; done
  export DISPLAY=":$(head -n 1 "$1")"
  for _ in $(seq 50); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.1; done
}
