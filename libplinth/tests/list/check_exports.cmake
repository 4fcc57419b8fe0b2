# cmake -DNM=<nm> -DLIB=<libplinth.so> -DNAMES=<file> -P check_exports.cmake
# Fails unless every name in NAMES is a dynamic symbol of LIB of the listed kind
# (T: function, D: data, read-only included), and nothing internal leaks
# (the private rtc_open must stay hidden).
execute_process(COMMAND ${NM} -D --defined-only ${LIB}
  OUTPUT_VARIABLE _out RESULT_VARIABLE _rc)
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "${NM} -D ${LIB} failed: ${_rc}")
endif()

string(REPLACE "\n" ";" _lines "${_out}")
set(_have)
foreach(l ${_lines})
  if(l MATCHES "^[0-9a-fA-F]* ([A-Za-z]) ([^ @]+)")
    set(_kind ${CMAKE_MATCH_1})
    set(_name ${CMAKE_MATCH_2})
    if(_kind MATCHES "^[BDGRS]$")
      set(_kind D)
    endif()
    list(APPEND _have "${_kind} ${_name}")
  endif()
endforeach()

file(STRINGS ${NAMES} _want REGEX "^[TD] ")
set(_missing)
foreach(w ${_want})
  list(FIND _have "${w}" _i)
  if(_i EQUAL -1)
    list(APPEND _missing "${w}")
  endif()
endforeach()

foreach(h ${_have})
  if(h MATCHES " rtc_open$")
    list(APPEND _missing "(hidden) ${h}")
  endif()
endforeach()

if(_missing)
  string(REPLACE ";" "\n  " _m "${_missing}")
  message(FATAL_ERROR "libplinth.so exports differ:\n  ${_m}")
endif()
list(LENGTH _want _n)
message(STATUS "all ${_n} names exported")
