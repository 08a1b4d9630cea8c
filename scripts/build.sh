#!/usr/bin/env bash
# Configures and builds Mabrel with the configure preset $MABREL_PRESET
# (default: "default"; the presets are in CMakePresets.json) into the preset's
# folder (build/, build-nogui/, ...) or $MABREL_BUILD_DIR; further arguments go
# to the configure step (-DMABREL_GUI=OFF, ...).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
preset="${MABREL_PRESET:-default}"
build="${MABREL_BUILD_DIR:-}"
if [ -z "$build" ]; then
  build="$root/build"
  [ "$preset" != default ] && build="$root/build-$preset"
fi
# A folder configured before keeps its generator and build type (asking for
# another generator there is an error); a new one gets the preset's.
kept=()
if [ -f "$build/CMakeCache.txt" ]; then
  generator="$(sed -n 's/^CMAKE_GENERATOR:INTERNAL=//p' "$build/CMakeCache.txt")"
  build_type="$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$build/CMakeCache.txt")"
  [ -n "$generator" ] && kept+=(-G "$generator")
  [ -n "$build_type" ] && kept+=(-DCMAKE_BUILD_TYPE="$build_type")
fi
# TurboJPEG 3, built once per machine outside the clone (scripts/turbojpeg.sh),
# so that --verify decodes 12-bit and lossless pictures too; without it (no
# network on a first build) the system's TurboJPEG 2 is used.
deps=()
# shellcheck source=turbojpeg.sh
if turbojpeg="$(. "$root/scripts/turbojpeg.sh" && mabrel_turbojpeg linux)"; then
  deps=(-DCMAKE_PREFIX_PATH="$turbojpeg")
else
  echo "build.sh: TurboJPEG 3 could not be built; using the system's TurboJPEG" >&2
fi
cmake -S "$root" --preset "$preset" -B "$build" "${kept[@]}" "${deps[@]}" "$@" >/dev/null
cmake --build "$build"
