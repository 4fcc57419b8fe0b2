# Runs PROGRAM with ARGS ('|'-separated) and fails unless it exits with CODE
# and its standard error contains MATCH, and its standard output OUT when that
# is given. A usage error (CODE 2) says what was wrong and adds one line of
# hint, not the whole usage: two lines at most.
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
if(CODE STREQUAL "2")
  string(REGEX MATCHALL "\n" _lines "${_err}")
  list(LENGTH _lines _count)
  if(_count GREATER 2)
    message(FATAL_ERROR "a usage error of ${_count} lines, want 2 at most:\n${_err}")
  endif()
endif()
