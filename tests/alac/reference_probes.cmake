qov_add_test(alac_reference_probes_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/reference_probes_test.cpp ${CMAKE_CURRENT_LIST_DIR}/av_alac_peer.cpp
  DEPS qov_alac PkgConfig::AVCODEC LABELS alac)
