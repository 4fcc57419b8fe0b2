# Runs PROGRAM with ARGS ('|'-separated) and fails unless it exits with CODE
# and its standard error contains MATCH, and its standard output OUT when that
# is given.
string(REPLACE "|" ";" _args "${ARGS}")
execute_process(COMMAND ${EMULATOR} ${PROGRAM} ${_args}
  RESULT_VARIABLE _rc OUTPUT_VARIABLE _out ERROR_VARIABLE _err)
if(NOT _rc STREQUAL "${CODE}")
  message(FATAL_ERROR "exit code ${_rc}, want ${CODE}\nstderr: ${_err}")
endif()
string(FIND "${_err}" "${MATCH}" _at)
if(_at EQUAL -1)
  message(FATAL_ERROR "stderr lacks '${MATCH}':\n${_err}")
endif()
if(DEFINED OUT)
  string(FIND "${_out}" "${OUT}" _at)
  if(_at EQUAL -1)
    message(FATAL_ERROR "stdout lacks '${OUT}':\n${_out}")
  endif()
endif()
