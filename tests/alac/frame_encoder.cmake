qov_add_test(alac_frame_encoder_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/frame_encoder_test.cpp ${CMAKE_CURRENT_LIST_DIR}/av_alac_peer.cpp
  DEPS qov_alac PkgConfig::AVCODEC LABELS alac)
