qov_add_test(pipeline_buffer_profile_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/buffer_profile_test.cpp
  DEPS qov_pipeline LABELS pipeline)
