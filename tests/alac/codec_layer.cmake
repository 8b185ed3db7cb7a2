qov_add_test(alac_codec_layer_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/codec_layer_test.cpp ${CMAKE_CURRENT_LIST_DIR}/av_alac_peer.cpp
  DEPS qov_alac PkgConfig::AVCODEC LABELS alac)
