qov_add_test(rtp_pacing_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/pacing_test.cpp DEPS qov_rtp LABELS rtp)
