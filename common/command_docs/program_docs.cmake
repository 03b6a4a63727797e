# The manual pages and shell completions of the programs, made at build time and installed with
# their Debian package's component.
#
#   include(${PROJECT_SOURCE_DIR}/common/command_docs/program_docs.cmake)
#   kelvo_program_docs(kelvo COMPONENT kelvo COMPLETIONS)   # runs `kelvo --generate ...`
#   kelvo_manual_page(kelvo-drive.1.in COMPONENT kelvo-drive)  # a page written by hand
include_guard(GLOBAL)

# kelvo_compressed_page(PAGE OUT) adds the command that writes PAGE.gz (gzip -9n: no name, no
# time, so a build makes the same bytes) and sets OUT to it.
function(kelvo_compressed_page page out)
  add_custom_command(OUTPUT ${page}.gz
    COMMAND gzip -9nkf ${page}
    DEPENDS ${page}
    VERBATIM)
  set(${out} ${page}.gz PARENT_SCOPE)
endfunction()

# kelvo_manual_page(FILE.in COMPONENT NAME) writes the roff page FILE with the project's version
# for @PROJECT_VERSION@, compresses it and installs it (section from its name) with the component
# NAME.
function(kelvo_manual_page file)
  cmake_parse_arguments(M "" "COMPONENT" "" ${ARGN})
  include(GNUInstallDirs)  # here: its paths are variables of the calling folder
  get_filename_component(name ${file} NAME)
  string(REGEX REPLACE "\\.in$" "" name ${name})
  string(REGEX MATCH "[0-9]$" section ${name})
  set(page ${CMAKE_CURRENT_BINARY_DIR}/man/${name})
  configure_file(${file} ${page} @ONLY)
  kelvo_compressed_page(${page} compressed)
  add_custom_target(${name}_page ALL DEPENDS ${compressed})
  install(FILES ${compressed} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section} COMPONENT ${M_COMPONENT})
endfunction()

# kelvo_program_docs(PROGRAM COMPONENT NAME [COMPLETIONS]) writes PROGRAM.1 (and its .gz) with
# `PROGRAM --generate man` and, with COMPLETIONS, the bash and zsh completions, in the binary
# folder's man/, bash/ and zsh/; `cmake --build` makes them, and they install with the component
# NAME.
function(kelvo_program_docs program)
  cmake_parse_arguments(D "COMPLETIONS" "COMPONENT" "" ${ARGN})
  include(GNUInstallDirs)  # here: its paths are variables of the calling folder
  set(script ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/run_generate.cmake)
  set(page ${CMAKE_CURRENT_BINARY_DIR}/man/${program}.1)
  set(bash ${CMAKE_CURRENT_BINARY_DIR}/bash/${program})
  set(zsh ${CMAKE_CURRENT_BINARY_DIR}/zsh/_${program})
  set(made_by_man ${page})
  set(made_by_complete-bash ${bash})
  set(made_by_complete-zsh ${zsh})
  set(kinds man)
  if(D_COMPLETIONS)
    list(APPEND kinds complete-bash complete-zsh)
  endif()
  set(outputs)
  foreach(kind ${kinds})
    set(output ${made_by_${kind}})
    add_custom_command(OUTPUT ${output}
      COMMAND ${CMAKE_COMMAND} -DPROGRAM=$<TARGET_FILE:${program}> -DKIND=${kind} -DOUTPUT=${output}
              -P ${script}
      DEPENDS ${program} ${script}
      COMMENT "Writing ${program} --generate ${kind}"
      VERBATIM)
    list(APPEND outputs ${output})
  endforeach()
  kelvo_compressed_page(${page} compressed)
  add_custom_target(${program}_docs ALL DEPENDS ${outputs} ${compressed})

  install(FILES ${compressed} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT ${D_COMPONENT})
  if(D_COMPLETIONS)
    install(FILES ${bash} DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions COMPONENT ${D_COMPONENT})
    install(FILES ${zsh} DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions COMPONENT ${D_COMPONENT})
  endif()
endfunction()
