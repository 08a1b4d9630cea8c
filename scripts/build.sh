#!/usr/bin/env bash
# Configures and builds Mabrel into build/ (or $MABREL_BUILD_DIR); further
# arguments go to the configure step (-DMABREL_GUI=OFF, ...).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${MABREL_BUILD_DIR:-$root/build}"
# A folder configured before keeps its generator and build type (asking for
# another generator there is an error); a new one gets Ninja and RelWithDebInfo.
first=()
if [ ! -f "$build/CMakeCache.txt" ]; then
  first=(-G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo)
fi
cmake -S "$root" -B "$build" "${first[@]}" "$@" >/dev/null
cmake --build "$build"
