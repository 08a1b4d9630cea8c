# The Debian package, made by cpack from the install rules:
#   cmake --build build && (cd build && cpack -G DEB)
# It holds both programs, the desktop entry, the icons, the AppStream
# metadata and the manual page, under /usr. The libraries it needs are found
# by dpkg-shlibdeps from the built programs, with those loaded later named
# (see src/extract/layers); xdg-utils is recommended.
set(CPACK_PACKAGE_NAME mabrel)
set(CPACK_PACKAGE_VENDOR "Mabrel")
set(CPACK_PACKAGE_CONTACT "Mabrel developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "extract the JPEG pictures stored inside files")
set(CPACK_PACKAGE_DESCRIPTION
    "Mabrel pulls the JPEG pictures out of any file that holds them byte for byte\n\
(archives with stored members, PDF files, disk images) and saves each one as a\n\
numbered .jpg file. The window program Mabrel has a Japanese user interface;\n\
mabrel-extract does the same from the command line.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The libraries loaded only when a source needs them, by their packages.
get_property(loaded GLOBAL PROPERTY MABREL_LOADED_PACKAGES)
if(loaded)
  list(JOIN loaded ", " CPACK_DEBIAN_PACKAGE_DEPENDS)
endif()
# xdg-open opens a run's destination folder (作成先を開く).
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS xdg-utils)

include(CPack)
