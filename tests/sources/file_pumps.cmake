qov_add_test(sources_file_pumps_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/file_pumps_test.cpp
  DEPS qov_sources qov_test_support LABELS sources)
