# mabrel_windows_resources(TARGET DESCRIPTION): gives a Windows program its
# resources (src/platform/program.rc.in): the manifest, the icon made from the
# PNG images of src/app/icons, and version information with the project's
# version and DESCRIPTION (plain ASCII: windres reads the file in the ANSI
# code page of the machine that builds). Does nothing elsewhere.
function(mabrel_windows_resources target description)
  if(NOT WIN32)
    return()
  endif()
  set(icons ${PROJECT_SOURCE_DIR}/src/app/icons)
  set(MABREL_RC_MANIFEST ${PROJECT_SOURCE_DIR}/src/platform/long_paths.manifest)
  set(MABREL_RC_ICON_32 ${icons}/mabrel-32.png)
  set(MABREL_RC_ICON_16 ${icons}/mabrel-16.png)
  file(SIZE ${MABREL_RC_ICON_32} MABREL_RC_ICON_32_SIZE)
  file(SIZE ${MABREL_RC_ICON_16} MABREL_RC_ICON_16_SIZE)
  set(MABREL_RC_NAME ${target})
  set(MABREL_RC_DESCRIPTION "${description}")
  set(MABREL_RC_VERSION_COMMAS
      "${PROJECT_VERSION_MAJOR},${PROJECT_VERSION_MINOR},${PROJECT_VERSION_PATCH},0")
  set(rc ${CMAKE_CURRENT_BINARY_DIR}/${target}.rc)
  configure_file(${PROJECT_SOURCE_DIR}/src/platform/program.rc.in ${rc} @ONLY)
  target_sources(${target} PRIVATE ${rc})
  # The images are read when the resources are compiled.
  set_source_files_properties(${rc} PROPERTIES OBJECT_DEPENDS
    "${MABREL_RC_MANIFEST};${MABREL_RC_ICON_32};${MABREL_RC_ICON_16}")
endfunction()
