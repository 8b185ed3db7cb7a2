qov_add_bench(discovery_mdns_parse_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/mdns_parse_bench.cpp DEPS qov_discovery)
