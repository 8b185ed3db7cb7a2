qov_add_test(control_setup2_bplist_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/setup2_bplist_test.cpp
  DEPS qov_control qov_test_support PkgConfig::PLIST LABELS control)
