qov_add_fuzzer(discovery_topology_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/topology_fuzz.cpp DEPS qov_discovery LABELS discovery)
