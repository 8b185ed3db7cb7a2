qov_add_test(pipeline_reservoir_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/reservoir_test.cpp
  DEPS qov_pipeline
  LABELS pipeline)
