qov_add_test(discovery_manual_address_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/manual_address_test.cpp
  DEPS qov_discovery qov_state LABELS discovery)
