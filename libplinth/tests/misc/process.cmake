# Process and file helpers. Everything that needs no namespaces runs in a
# temporary directory under the test's own build directory; the kernel cache
# knob is only ever written inside a sandbox.
plinth_gtest(plinth_process_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/process_test.cc LIBS plinth)
plinth_gtest(plinth_process_ns_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/process_ns_test.cc
  LIBS plinth sandbox LABELS ns)
