qov_add_test(playback_file_predecode_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/file_predecode_test.cpp
  DEPS qov_playback qov_test_support LABELS playback)
