plinth_gtest(plinth_bytes_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/bytes_test.cc ${CMAKE_CURRENT_LIST_DIR}/bytes_c_header.c
  LIBS plinth)
