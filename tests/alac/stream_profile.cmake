qov_add_test(alac_stream_profile_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/stream_profile_test.cpp ${CMAKE_CURRENT_LIST_DIR}/av_alac_peer.cpp
  DEPS qov_alac PkgConfig::AVCODEC LABELS alac)
