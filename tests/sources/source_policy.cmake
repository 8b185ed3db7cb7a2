qov_add_test(sources_source_policy_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/source_policy_test.cpp
  DEPS qov_sources LABELS sources)
