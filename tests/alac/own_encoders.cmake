qov_add_test(alac_own_encoders_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/own_encoders_test.cpp ${CMAKE_CURRENT_LIST_DIR}/av_alac_peer.cpp
  DEPS qov_alac PkgConfig::AVCODEC LABELS alac)
