# cmake -DPROGRAM=... -DKIND=man -DOUTPUT=... -P run_generate.cmake: writes what
# `PROGRAM --generate KIND` prints to OUTPUT, and fails (leaving no OUTPUT) when the program does.
get_filename_component(folder ${OUTPUT} DIRECTORY)
file(MAKE_DIRECTORY ${folder})
execute_process(COMMAND ${PROGRAM} --generate ${KIND} OUTPUT_FILE ${OUTPUT} RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  file(REMOVE ${OUTPUT})
  message(FATAL_ERROR "${PROGRAM} --generate ${KIND} failed: ${status}")
endif()
