qov_add_bench(alac_frame_encoder_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/frame_encoder_bench.cpp
  DEPS qov_alac PkgConfig::AVCODEC)
