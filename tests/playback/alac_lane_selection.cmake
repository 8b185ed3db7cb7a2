qov_add_test(playback_alac_lane_selection_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/alac_lane_selection_test.cpp
  DEPS qov_playback LABELS playback)
