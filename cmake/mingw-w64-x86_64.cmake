# Cross-compiling for 64-bit Windows with Debian's mingw-w64 (the posix threads
# variant, whose std::thread and std::mutex need no extra support library).
#
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake -DMABREL_GUI=OFF ...
#
# Programs built here run on Linux through Wine: tests registered with CTest
# and the test discovery at build time are started with `wine`. Libraries
# built for Windows (googletest, Qt, libarchive, TurboJPEG) are found under
# CMAKE_PREFIX_PATH, which the caller gives; host programs still come from the
# machine itself.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(mabrel_mingw x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${mabrel_mingw}-gcc-posix)
set(CMAKE_CXX_COMPILER ${mabrel_mingw}-g++-posix)
set(CMAKE_RC_COMPILER ${mabrel_mingw}-windres)

# Libraries and headers come from Debian's mingw-w64 packages and from the
# folders of CMAKE_PREFIX_PATH as given (googletest, Qt, libarchive, ...
# built for Windows into a folder of the build), never from the machine's own.
set(CMAKE_FIND_ROOT_PATH /usr/${mabrel_mingw} ${CMAKE_PREFIX_PATH})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

find_program(MABREL_WINE wine)
if(MABREL_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${MABREL_WINE})
endif()

# pkg-config looks only among the libraries built for Windows, never at the
# machine's own (a Linux libarchive or TurboJPEG would link nothing here):
# Debian's mingw-w64 packages, and CMake's pkg_check_modules adds each
# folder of CMAKE_PREFIX_PATH. Their .pc files name full paths already. With
# no libarchive or TurboJPEG there, --archives and --verify stay out of this
# build.
set(ENV{PKG_CONFIG_LIBDIR} "/usr/${mabrel_mingw}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
unset(ENV{PKG_CONFIG_SYSROOT_DIR})
