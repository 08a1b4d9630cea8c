# Installs the build into a scratch prefix and checks what lands where:
# both programs, the desktop entry that starts Mabrel with its icon, the
# icon in both sizes under the hicolor theme, the AppStream metadata and the
# manual page of mabrel-extract.
file(REMOVE_RECURSE "${PREFIX}")
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${PREFIX}"
                RESULT_VARIABLE result OUTPUT_QUIET)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${result}")
endif()

include(GNUInstallDirs)
set(bin "${PREFIX}/${CMAKE_INSTALL_BINDIR}")
set(share "${PREFIX}/${CMAKE_INSTALL_DATADIR}")

foreach(program Mabrel mabrel-extract)
  set(program "${program}${EXE_SUFFIX}")  # ".exe" for Windows
  if(NOT EXISTS "${bin}/${program}" OR IS_DIRECTORY "${bin}/${program}")
    message(FATAL_ERROR "missing ${bin}/${program}")
  endif()
endforeach()

set(desktop "${share}/applications/mabrel.desktop")
if(NOT EXISTS "${desktop}")
  message(FATAL_ERROR "missing ${desktop}")
endif()
file(STRINGS "${desktop}" lines)
list(GET lines 0 first)
if(NOT first STREQUAL "[Desktop Entry]")
  message(FATAL_ERROR "${desktop} does not start with [Desktop Entry]")
endif()
foreach(entry "Type=Application" "Name=Mabrel" "Exec=Mabrel --user-settings %F" "Icon=mabrel")
  list(FIND lines "${entry}" found)
  if(found EQUAL -1)
    message(FATAL_ERROR "${desktop} lacks ${entry}")
  endif()
endforeach()

foreach(side 16 32)
  set(icon "${share}/icons/hicolor/${side}x${side}/apps/mabrel.png")
  if(NOT EXISTS "${icon}")
    message(FATAL_ERROR "missing ${icon}")
  endif()
  file(SHA256 "${icon}" installed)
  file(SHA256 "${SOURCE_DIR}/src/app/icons/mabrel-${side}.png" original)
  if(NOT installed STREQUAL original)
    message(FATAL_ERROR "${icon} is not the ${side}x${side} icon")
  endif()
endforeach()

foreach(file metainfo/io.github.mabrel.mabrel.metainfo.xml man/man1/mabrel-extract.1.gz)
  if(NOT EXISTS "${share}/${file}")
    message(FATAL_ERROR "missing ${share}/${file}")
  endif()
endforeach()
file(REMOVE_RECURSE "${PREFIX}")
