# The shared log buffer and the upgrade text lock. The monitor refers to their
# message callbacks strongly, so their objects come out of the archive with it.
target_sources(warden_core PRIVATE log_buffer.cc text_lock.cc)

# Both use fixed System V keys or a fixed /tmp path: their tests run every
# case in a sandbox.
plinth_gtest(warden_log_buffer_test SOURCES tests/log_buffer_test.cc
  LIBS warden_core sandbox LABELS ns)
plinth_gtest(warden_text_lock_test SOURCES tests/text_lock_test.cc
  LIBS warden_core sandbox LABELS ns)
# Under the user-mode emulator /proc/self/smaps describes the emulator's own
# mappings, so which guest mappings are locked cannot be seen there.
if(CMAKE_CROSSCOMPILING_EMULATOR)
  target_compile_definitions(warden_text_lock_test PRIVATE TEXT_LOCK_TEST_EMULATED=1)
endif()
