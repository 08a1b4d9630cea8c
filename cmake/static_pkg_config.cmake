# mabrel_static_dependencies(PREFIX): for a module found by
# pkg_check_modules(PREFIX IMPORTED_TARGET ...) as a static library only (as
# the Windows build's libarchive and TurboJPEG are), adds to
# PkgConfig::PREFIX what its .pc file gives for static linking: the
# libraries it needs (Libs.private), each taken as a static library where
# there is one, so the programs need no DLL more, and its private compile
# flags (libarchive's LIBARCHIVE_STATIC, without which its header declares
# DLL imports). A module found as a shared library stays as it is.
function(mabrel_static_dependencies prefix)
  if(NOT ${prefix}_FOUND)
    return()
  endif()
  list(GET ${prefix}_LINK_LIBRARIES 0 library)
  if(NOT library MATCHES "\\.a$" OR library MATCHES "\\.dll\\.a$")
    return()
  endif()
  set(dependencies "")
  foreach(name IN LISTS ${prefix}_STATIC_LIBRARIES)
    if(name IN_LIST ${prefix}_LIBRARIES)
      continue()
    endif()
    set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
    find_library(MABREL_STATIC_${name}_LIBRARY NAMES ${name}
      HINTS ${${prefix}_STATIC_LIBRARY_DIRS})
    unset(CMAKE_FIND_LIBRARY_SUFFIXES)
    if(MABREL_STATIC_${name}_LIBRARY)
      list(APPEND dependencies ${MABREL_STATIC_${name}_LIBRARY})
    else()
      list(APPEND dependencies ${name})  # a system library, as the linker finds it
    endif()
  endforeach()
  set_property(TARGET PkgConfig::${prefix} APPEND PROPERTY
    INTERFACE_LINK_LIBRARIES ${dependencies})
  set_property(TARGET PkgConfig::${prefix} APPEND PROPERTY
    INTERFACE_COMPILE_OPTIONS ${${prefix}_STATIC_CFLAGS_OTHER})
  if(dependencies)
    list(JOIN dependencies " " names)
    message(STATUS "${prefix} is static: linked with ${names}")
  endif()
endfunction()
