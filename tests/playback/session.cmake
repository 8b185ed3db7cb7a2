# The acceptance run (about 105 s) has a program of its own so that it runs
# beside the shorter session tests.
qov_add_test(playback_tone_acceptance_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/tone_acceptance_test.cpp
  DEPS qov_playback qov_test_peer_rtsp LABELS playback)
qov_add_test(playback_session_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/session_test.cpp
  DEPS qov_playback qov_test_peer_rtsp LABELS playback)
qov_add_test(playback_file_session_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/file_session_test.cpp
  DEPS qov_playback qov_test_peer_rtsp LABELS playback)
