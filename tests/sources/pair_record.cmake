qov_add_test(sources_pair_record_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/pair_record_test.cpp
  DEPS qov_sources LABELS sources)
# With the allocator that fails on one thread, for a leg that runs out of memory.
qov_add_test(sources_pair_pipe_consumer_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/pair_pipe_consumer_test.cpp
  ${PROJECT_SOURCE_DIR}/tests/support/failing_allocation.cpp DEPS qov_sources LABELS sources)
