qov_add_test(discovery_bonjour_collection_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/bonjour_collection_test.cpp
  DEPS qov_discovery qov_test_peer_mdns LABELS discovery)
