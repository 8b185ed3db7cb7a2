qov_add_test(sources_pair_record_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/pair_record_test.cpp
  DEPS qov_sources LABELS sources)
qov_add_test(sources_pair_pipe_consumer_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/pair_pipe_consumer_test.cpp
  DEPS qov_sources LABELS sources)
