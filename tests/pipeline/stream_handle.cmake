qov_add_test(pipeline_stream_handle_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/stream_handle_test.cpp
  ${PROJECT_SOURCE_DIR}/tests/support/failing_allocation.cpp DEPS qov_pipeline LABELS pipeline)
