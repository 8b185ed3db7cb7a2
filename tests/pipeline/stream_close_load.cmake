qov_add_test(pipeline_stream_close_load_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/stream_close_load_test.cpp
  DEPS qov_pipeline LABELS pipeline)
