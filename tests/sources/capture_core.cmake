qov_add_test(sources_sample_conversion_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/sample_conversion_test.cpp
  DEPS qov_sources LABELS sources)
qov_add_test(sources_capture_ring_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/capture_ring_test.cpp
  DEPS qov_sources LABELS sources)
# With the allocator that fails on one thread, for a failure whose reason
# cannot be built.
qov_add_test(sources_capture_consumer_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/capture_consumer_test.cpp
  ${PROJECT_SOURCE_DIR}/tests/support/failing_allocation.cpp DEPS qov_sources LABELS sources)
qov_add_test(sources_default_sink_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/default_sink_test.cpp
  DEPS qov_sources LABELS sources)
qov_add_test(sources_managed_loopback_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/managed_loopback_test.cpp
  DEPS qov_sources LABELS sources)
qov_add_test(sources_capture_diagnostics_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/capture_diagnostics_test.cpp
  DEPS qov_sources LABELS sources)
qov_add_test(sources_sink_enumeration_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/sink_enumeration_test.cpp
  DEPS qov_sources LABELS sources)
