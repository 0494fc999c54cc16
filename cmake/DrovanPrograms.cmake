# Installation of a console program of tools/: the executable, which finds
# the library beside its own prefix, and its manual page
# tools/<program>/<program>.1, gzipped as Debian's manual pages are, both in
# the install component "programs".
#
# drovan_install_program(<target>)
#   requires: <target> is an executable whose manual page is
#             tools/<target>/<target>.1.
function(drovan_install_program target)
  set(page ${PROJECT_SOURCE_DIR}/tools/${target}/${target}.1)
  if(NOT EXISTS ${page})
    message(FATAL_ERROR "${target} has no manual page: write ${page}")
  endif()
  set_target_properties(${target} PROPERTIES
    INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")
  install(TARGETS ${target} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT programs)

  set(gzipped ${PROJECT_BINARY_DIR}/man/${target}.1.gz)
  add_custom_command(OUTPUT ${gzipped}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man
    COMMAND gzip -9 -n -c ${page} > ${gzipped}
    DEPENDS ${page}
    COMMENT "Compressing the manual page of ${target}"
    VERBATIM)
  add_custom_target(${target}_man_page ALL DEPENDS ${gzipped})
  install(FILES ${gzipped} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT programs)
endfunction()
