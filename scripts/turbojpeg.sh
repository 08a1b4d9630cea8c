# Sourced, not run: TurboJPEG 3, which decodes 12-bit and lossless pictures
# (Debian 12's TurboJPEG 2.1 decodes 8-bit ones only), built as a static
# library from Debian's newer source package, once per machine and version,
# outside the clone: in ~/.cache/mabrel-deps/libjpeg-turbo-VERSION/TARGET
# (or under $MABREL_DEPS_CACHE). A fresh machine builds it once; every build
# folder and clone then links the same.
#
#   mabrel_turbojpeg linux|windows   prints the prefix to put in CMAKE_PREFIX_PATH

# shellcheck source=windows-common.sh
. "$(dirname "${BASH_SOURCE[0]}")/windows-common.sh"

# The version from Debian's development suite, where 3.x is.
mabrel_turbojpeg_version="1:3.1.3-4"

mabrel_turbojpeg() {
  local target="$1"
  local cache="${MABREL_DEPS_CACHE:-$HOME/.cache/mabrel-deps}"
  local dir="$cache/libjpeg-turbo-${mabrel_turbojpeg_version#*:}"
  local prefix="$dir/$target" work="$dir/build-$target"
  if [ -f "$prefix/lib/libturbojpeg.a" ] && [ -f "$prefix/lib/pkgconfig/libturbojpeg.pc" ]; then
    mabrel_turbojpeg_alone "$prefix"
    echo "$prefix"
    return 0
  fi
  echo "building TurboJPEG ${mabrel_turbojpeg_version#*:} for $target into $prefix (once)" >&2
  mkdir -p "$dir"
  if [ ! -f "$dir/source/CMakeLists.txt" ]; then
    mabrel_debian_suite=sid mabrel_debian_source "$dir" \
      "libjpeg-turbo=$mabrel_turbojpeg_version" "$dir/source" >&2
  fi
  local options=(-G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix"
    -DCMAKE_INSTALL_LIBDIR=lib -DENABLE_SHARED=OFF -DENABLE_STATIC=ON -DWITH_TURBOJPEG=ON
    -DWITH_JAVA=OFF -DWITH_TOOLS=OFF -DWITH_TESTS=OFF -DREQUIRE_SIMD=ON
    -DCMAKE_ASM_NASM_COMPILER=nasm -DCMAKE_POSITION_INDEPENDENT_CODE=ON)
  if [ "$target" = windows ]; then options+=(-DCMAKE_TOOLCHAIN_FILE="$mabrel_toolchain"); fi
  rm -rf "$work" "$prefix"
  mabrel_logged "$dir/build-$target.log" cmake -S "$dir/source" -B "$work" "${options[@]}"
  mabrel_logged "$dir/build-$target.log" cmake --build "$work" --target install
  rm -rf "$work"
  mabrel_turbojpeg_alone "$prefix"
  echo "$prefix"
}

# Only TurboJPEG's own interface is taken from the prefix: its libjpeg.pc
# would hand other libraries that ask for libjpeg (libqpdf) this static
# build, and an include folder (Debian's multiarch one) it does not install.
mabrel_turbojpeg_alone() {
  rm -f "$1/lib/pkgconfig/libjpeg.pc"
}
