qov_add_test(playback_audible_render_mark_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/audible_render_mark_test.cpp
  DEPS qov_playback LABELS playback)
