qov_add_bench(rtp_rtx_cache_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/rtx_cache_bench.cpp DEPS qov_rtp)
