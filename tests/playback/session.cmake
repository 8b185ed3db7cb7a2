# The acceptance run (about 110 s) streams a 100 s tone in real time: it runs
# alone, so that a machine busy with the other tests does not starve its
# encoder and sender behind the tone's clock.
qov_add_test(playback_tone_acceptance_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/tone_acceptance_test.cpp
  DEPS qov_playback qov_test_peer_rtsp LABELS playback RUN_SERIAL)
qov_add_test(playback_session_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/session_test.cpp
  DEPS qov_playback qov_test_peer_rtsp LABELS playback)
qov_add_test(playback_file_session_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/file_session_test.cpp
  DEPS qov_playback qov_test_peer_rtsp LABELS playback)
qov_add_test(playback_reservoir_bridge_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/reservoir_bridge_test.cpp
  DEPS qov_playback qov_test_peer_rtsp LABELS playback)
# One allocation of a whole session fails, for each allocation in turn.
qov_add_test(playback_allocation_sweep_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/allocation_sweep_test.cpp
  ${PROJECT_SOURCE_DIR}/tests/support/failing_allocation.cpp DEPS qov_playback qov_test_peer_rtsp LABELS playback)
