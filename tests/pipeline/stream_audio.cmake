qov_add_test(pipeline_stream_audio_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/stream_audio_test.cpp
  DEPS qov_pipeline
  LABELS pipeline)
