#!/usr/bin/env bash
# Installs what is missing, builds, and starts Mabrel in the current folder
# (Mabrel keeps its settings file, Mabrel.ini, in the folder it starts in).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh"
exec "${MABREL_BUILD_DIR:-$root/build}/src/app/Mabrel" "$@"
