qov_add_test(sources_audio_file_decode_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/audio_file_decode_test.cpp
  DEPS qov_sources qov_test_support LABELS sources)
