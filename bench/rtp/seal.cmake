qov_add_bench(rtp_seal_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/seal_bench.cpp DEPS qov_rtp OpenSSL::Crypto)
