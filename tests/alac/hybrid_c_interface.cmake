qov_add_test(alac_hybrid_c_interface_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/hybrid_c_interface_test.cpp ${CMAKE_CURRENT_LIST_DIR}/av_alac_peer.cpp
  DEPS qov_alac PkgConfig::AVCODEC LABELS alac)
