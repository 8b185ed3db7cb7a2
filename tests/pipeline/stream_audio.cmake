qov_add_test(pipeline_stream_audio_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/stream_audio_test.cpp
  DEPS qov_pipeline
  LABELS pipeline)
qov_add_test(pipeline_t103_worker_state_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/t103_worker_state_test.cpp
  DEPS qov_pipeline
  LABELS pipeline)
