# Browses and probes, each inside a network namespace the test makes itself.
qov_add_test(discovery_mdns_browse_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/mdns_browse_test.cpp
  DEPS qov_discovery qov_test_peer_mdns LABELS discovery)
