qov_add_fuzzer(alac_packet_decoder_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/packet_decoder_fuzz.cpp
  DEPS qov_alac PkgConfig::AVCODEC LABELS alac)
