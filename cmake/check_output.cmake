# Runs one program and checks that it exits with status 0 and prints
# exactly the expected standard output.
#   cmake -DCOMMAND=<program;args...> -DEXPECTED=<text> -P check_output.cmake
execute_process(COMMAND ${COMMAND} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT status STREQUAL "0")
  message(FATAL_ERROR "exit status ${status}\nstdout:\n${out}\nstderr:\n${err}")
endif()
if(NOT out STREQUAL EXPECTED)
  message(FATAL_ERROR "standard output differs\nexpected:\n${EXPECTED}\ngot:\n${out}\nstderr:\n${err}")
endif()
