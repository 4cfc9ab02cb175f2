# Files that go into an installation beside the programs: the manual page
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
