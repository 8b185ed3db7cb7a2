qov_add_test(pipeline_receiver_pll_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/receiver_pll_test.cpp
  DEPS qov_pipeline LABELS pipeline)
