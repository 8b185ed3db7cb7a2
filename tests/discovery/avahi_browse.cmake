qov_add_test(discovery_avahi_browse_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/avahi_browse_test.cpp
  DEPS qov_discovery qov_test_peer_mdns LABELS discovery)
