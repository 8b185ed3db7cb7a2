qov_add_test(discovery_mdns_wire_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/mdns_wire_test.cpp
  DEPS qov_discovery LABELS discovery)
qov_add_fuzzer(discovery_mdns_parse_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/mdns_parse_fuzz.cpp DEPS qov_discovery LABELS discovery)
