#!/usr/bin/env bash
# Installs every Debian package that building, running and testing Mabrel
# needs, or only the packages given as arguments (scripts/test-windows.sh
# passes its own). Does nothing when all of them are present. Runs apt-get as
# root, or through sudo for another user.
set -euo pipefail

packages=(
  g++ cmake ninja-build pkg-config
  qt6-base-dev qt6-translations-l10n libgtest-dev
  clang libclang-rt-dev
  fonts-noto-cjk xvfb x11-apps imagemagick libjpeg-turbo-progs
  xdotool openbox x11-utils
  libarchive-dev zlib1g-dev libturbojpeg0-dev zip unzip
  libqpdf-dev qpdf git python3
  libsqlite3-dev sqlite3 libgsf-1-dev libtsk-dev mtools dosfstools e2fsprogs fdisk
  ntfs-3g xorriso
  dpkg-dev appstream desktop-file-utils man-db xdg-utils
  nasm debian-archive-keyring
)
if [ $# -gt 0 ]; then packages=("$@"); fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
echo "Installing: ${missing[*]}" >&2
"${sudo_cmd[@]}" apt-get update -q
DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
