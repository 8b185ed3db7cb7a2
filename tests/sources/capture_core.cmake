qov_add_test(sources_sample_conversion_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/sample_conversion_test.cpp
  DEPS qov_sources LABELS sources)
qov_add_test(sources_capture_ring_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/capture_ring_test.cpp
  DEPS qov_sources LABELS sources)
qov_add_test(sources_capture_consumer_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/capture_consumer_test.cpp
  DEPS qov_sources LABELS sources)
