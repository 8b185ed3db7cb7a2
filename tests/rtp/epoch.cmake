qov_add_test(rtp_epoch_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/epoch_test.cpp DEPS qov_rtp LABELS rtp)
