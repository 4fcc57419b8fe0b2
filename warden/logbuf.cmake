# The shared log buffer. The monitor refers to its message callback strongly,
# so its object comes out of the archive with the monitor.
target_sources(warden_core PRIVATE log_buffer.cc)

# Its tests use fixed System V keys: sandbox only.
if(TARGET sandbox)
  plinth_gtest(warden_log_buffer_test SOURCES tests/log_buffer_test.cc
    LIBS warden_core sandbox LABELS ns)
endif()
