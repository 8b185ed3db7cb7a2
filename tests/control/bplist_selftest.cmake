qov_add_test(control_bplist_selftest_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/bplist_selftest_test.cpp
  DEPS qov_control LABELS control)
