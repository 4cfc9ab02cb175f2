# Files that go into an installation beside the programs: the manual pages
# and the package's own documents, gzip'd as Debian wants them (without a
# time stamp, so that two builds give the same bytes).
find_program(QUELVAN_GZIP gzip REQUIRED)
set(QUELVAN_PACKAGING_OUT ${PROJECT_BINARY_DIR}/packaging)

function(quelvan_gzip source output)
  add_custom_command(OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${QUELVAN_PACKAGING_OUT}
    COMMAND sh -c "\"$1\" -9n -c \"$2\" > \"$3\"" gzip ${QUELVAN_GZIP} ${source} ${output}
    DEPENDS ${source}
    VERBATIM)
endfunction()

quelvan_gzip(${PROJECT_SOURCE_DIR}/cli/quelvan-cli.1 ${QUELVAN_PACKAGING_OUT}/quelvan-cli.1.gz)
quelvan_gzip(${PROJECT_SOURCE_DIR}/packaging/changelog ${QUELVAN_PACKAGING_OUT}/changelog.gz)
set(QUELVAN_MANUAL_PAGES ${QUELVAN_PACKAGING_OUT}/quelvan-cli.1.gz)
if(QUELVAN_GUI)
  quelvan_gzip(${PROJECT_SOURCE_DIR}/shell/quelvan.1 ${QUELVAN_PACKAGING_OUT}/quelvan.1.gz)
  list(APPEND QUELVAN_MANUAL_PAGES ${QUELVAN_PACKAGING_OUT}/quelvan.1.gz)
endif()
add_custom_target(quelvan-packaging-files ALL DEPENDS ${QUELVAN_MANUAL_PAGES} ${QUELVAN_PACKAGING_OUT}/changelog.gz)

install(FILES ${QUELVAN_MANUAL_PAGES} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright ${QUELVAN_PACKAGING_OUT}/changelog.gz
  DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/quelvan)

# Shell completion of quelvan-cli, where each shell looks for it. zsh reads
# a distribution's completions from vendor-completions and a local
# installation's from site-functions; which prefix applies is known only at
# install time (cpack installs into /usr whatever was configured).
set(QUELVAN_ZSH_COMPLETION_DIR "" CACHE STRING
  "Folder for the zsh completion, relative to the prefix (default: by the prefix)")
install(CODE "
  set(zsh_folder \"${QUELVAN_ZSH_COMPLETION_DIR}\")
  if(NOT zsh_folder AND CMAKE_INSTALL_PREFIX STREQUAL \"/usr\")
    set(zsh_folder \"${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions\")
  elseif(NOT zsh_folder)
    set(zsh_folder \"${CMAKE_INSTALL_DATADIR}/zsh/site-functions\")
  endif()
  file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/\${zsh_folder}\" TYPE FILE
    FILES \"${PROJECT_SOURCE_DIR}/packaging/completions/_quelvan-cli\")")
install(FILES ${PROJECT_SOURCE_DIR}/packaging/completions/quelvan-cli
  DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/completions/quelvan-cli.fish
  DESTINATION ${CMAKE_INSTALL_DATADIR}/fish/vendor_completions.d)

# Right-click actions of the file managers that read them (KDE's and Nemo),
# which open the window with the selected pictures listed.
if(QUELVAN_GUI)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/quelvan-servicemenu.desktop
    DESTINATION ${CMAKE_INSTALL_DATADIR}/kio/servicemenus RENAME quelvan.desktop)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/quelvan.nemo_action DESTINATION ${CMAKE_INSTALL_DATADIR}/nemo/actions)
endif()
