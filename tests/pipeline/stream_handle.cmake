qov_add_test(pipeline_stream_handle_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/stream_handle_test.cpp
  DEPS qov_pipeline LABELS pipeline)
