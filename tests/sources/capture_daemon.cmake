# Runs beside a private PipeWire daemon that with_pipewire.sh starts for each case.
# With the allocator that fails on one thread, for a callback without memory.
qov_add_test(sources_capture_daemon_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/capture_daemon_test.cpp
  ${PROJECT_SOURCE_DIR}/tests/support/failing_allocation.cpp
  DEPS qov_sources LABELS sources LAUNCHER ${CMAKE_CURRENT_LIST_DIR}/with_pipewire.sh
  RESOURCE_LOCK qov_pipewire_daemon)
