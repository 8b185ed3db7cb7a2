qov_add_test(discovery_stereo_pairs_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/stereo_pairs_test.cpp
  DEPS qov_discovery LABELS discovery)
