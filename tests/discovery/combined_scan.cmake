qov_add_test(discovery_combined_scan_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/combined_scan_test.cpp
  DEPS qov_state qov_test_peer_mdns LABELS discovery)
