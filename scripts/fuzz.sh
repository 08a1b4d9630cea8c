#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (the preset "fuzz") into build-fuzz/
# (or $MABREL_FUZZ_BUILD_DIR) and fuzzes each for SECONDS (default 60), all targets
# at once, starting from the seed corpora kept in tests/fuzz/corpus.
#
#   scripts/fuzz.sh [--fresh] [SECONDS] [TARGET...]
#   TARGET: scanner, settings, any_jpeg, archive, verify, names, base64, mime,
#           zlib, pdf, sqlite, compound, filesystem
#
# Inputs that find new coverage are kept in build-fuzz/corpus/TARGET and the
# next run starts from them too; --fresh empties that folder first, so that a
# run depends only on the kept seeds and the fixed seed (what the test script
# does). A failing input is saved in build-fuzz/artifacts/ and the end of the
# fuzzer's log is printed; replay it with
#   build-fuzz/tests/fuzz/TARGET_fuzzer build-fuzz/artifacts/crash-...
# Environment: MABREL_FUZZ_SEED (default 1), MABREL_FUZZ_JOBS (parallel jobs
# per target through libFuzzer's -fork, default 1).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${MABREL_FUZZ_BUILD_DIR:-$root/build-fuzz}"
seed="${MABREL_FUZZ_SEED:-1}"
jobs="${MABREL_FUZZ_JOBS:-1}"

fresh=0
if [ "${1:-}" = "--fresh" ]; then fresh=1; shift; fi
seconds=60
if [ $# -gt 0 ] && [[ "$1" =~ ^[0-9]+$ ]]; then seconds="$1"; shift; fi
targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=(scanner settings any_jpeg archive verify names base64 mime zlib pdf
  sqlite compound filesystem)

# The TurboJPEG scripts/build.sh links (see scripts/turbojpeg.sh), where it builds.
deps=()
# shellcheck source=turbojpeg.sh
if turbojpeg="$(. "$root/scripts/turbojpeg.sh" && mabrel_turbojpeg linux)"; then
  deps=(-DCMAKE_PREFIX_PATH="$turbojpeg")
fi
cmake -S "$root" --preset fuzz -B "$build" "${deps[@]}" >/dev/null
cmake --build "$build" --target "${targets[@]/%/_fuzzer}"

# The scanner target writes its source file for every input: keep that in RAM.
if [ -d /dev/shm ] && [ -w /dev/shm ]; then export TMPDIR=/dev/shm; fi
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_stack_use_after_return=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1}"
# Leaks inside the libraries the layers read with, not ours (tests/fuzz/lsan.supp).
export LSAN_OPTIONS="${LSAN_OPTIONS:-suppressions=$root/tests/fuzz/lsan.supp}"

mkdir -p "$build/artifacts" "$build/logs"
pids=()
for t in "${targets[@]}"; do
  work="$build/corpus/$t"
  [ "$fresh" -eq 1 ] && rm -rf "$work"
  mkdir -p "$work"
  fork=()
  # Forked jobs go on past a crash, a leak, a time-out or too much memory
  # unless told not to: any of them fails the run, as without -fork.
  [ "$jobs" -gt 1 ] && fork=(-fork="$jobs" -ignore_crashes=0 -ignore_ooms=0 -ignore_timeouts=0)
  # Without frame pointers in GLib, only the slow unwinder sees that a leak
  # was made inside libgsf, as lsan.supp says.
  asan="$ASAN_OPTIONS"
  [ "$t" = compound ] && asan="$asan:fast_unwind_on_malloc=0"
  ASAN_OPTIONS="$asan" "$build/tests/fuzz/${t}_fuzzer" "${fork[@]}" -seed="$seed" -max_total_time="$seconds" \
    -max_len=4096 -timeout=20 -print_final_stats=1 \
    -dict="$root/tests/fuzz/$t.dict" -artifact_prefix="$build/artifacts/$t-" \
    "$work" "$root/tests/fuzz/corpus/$t" >"$build/logs/$t.log" 2>&1 &
  pids+=($!)
done

status=0
for i in "${!targets[@]}"; do
  t="${targets[$i]}"
  log="$build/logs/$t.log"
  if wait "${pids[$i]}"; then
    runs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")"
    rate="$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log")"
    # Fork mode prints no final stats; its last status line holds the count.
    [ -z "$runs" ] && runs="$(grep -o '^#[0-9]*' "$log" | tail -1 | tr -d '#')"
    echo "fuzz $t: ${runs:-?} executions in ${seconds} s (${rate:-?}/s)," \
      "new corpus $(find "$build/corpus/$t" -type f | wc -l) inputs" \
      "($(find "$build/corpus/$t" -type f -printf '%s\n' | awk '{s += $1} END {print s + 0}') bytes)," \
      "seed $seed"
  else
    status=1
    echo "fuzz $t FAILED; end of $log:" >&2
    tail -n 60 "$log" >&2
  fi
done
exit "$status"
