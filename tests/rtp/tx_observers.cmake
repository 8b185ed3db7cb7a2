qov_add_test(rtp_tx_observers_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/tx_observers_test.cpp DEPS qov_rtp LABELS rtp)
