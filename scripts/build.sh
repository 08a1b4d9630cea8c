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
cmake -S "$root" -B "$build" "${first[@]}" "${deps[@]}" "$@" >/dev/null
cmake --build "$build"
