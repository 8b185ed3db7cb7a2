qov_add_test(rtp_rtx_cache_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/rtx_cache_test.cpp DEPS qov_rtp LABELS rtp)
