qov_add_test(support_real_component_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/real_component_test.cpp
  DEPS qov_test_support LABELS support)
