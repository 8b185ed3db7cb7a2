qov_add_fuzzer(control_bplist_readers_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/bplist_readers_fuzz.cpp
  DEPS qov_control PkgConfig::PLIST LABELS control)
qov_add_test(control_bplist_readers_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/bplist_readers_test.cpp
  DEPS qov_control PkgConfig::PLIST LABELS control)
