qov_add_test(rtp_packet_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/packet_test.cpp DEPS qov_rtp LABELS rtp)
qov_add_test(rtp_counters_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/counters_test.cpp DEPS qov_rtp LABELS rtp)
qov_add_fuzzer(rtp_pt85_parse_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/pt85_parse_fuzz.cpp DEPS qov_rtp LABELS rtp)
