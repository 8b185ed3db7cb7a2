qov_add_test(control_tlv8_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/tlv8_test.cpp DEPS qov_control LABELS control)
qov_add_fuzzer(control_tlv8_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/tlv8_fuzz.cpp DEPS qov_control)
