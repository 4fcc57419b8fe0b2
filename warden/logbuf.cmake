# The shared log buffer and the upgrade text lock. The monitor refers to their
# message callbacks strongly, so their objects come out of the archive with it.
target_sources(warden_core PRIVATE log_buffer.cc text_lock.cc)

# Their tests use fixed System V keys and a fixed /tmp path: sandbox only.
if(TARGET sandbox)
  plinth_gtest(warden_log_buffer_test SOURCES tests/log_buffer_test.cc
    LIBS warden_core sandbox LABELS ns)
  plinth_gtest(warden_text_lock_test SOURCES tests/text_lock_test.cc
    LIBS warden_core sandbox LABELS ns)
endif()
