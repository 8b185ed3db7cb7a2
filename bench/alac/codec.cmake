qov_add_bench(alac_codec_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/codec_bench.cpp
  DEPS qov_alac PkgConfig::AVCODEC)
