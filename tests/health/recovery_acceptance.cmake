# Whole sessions against the loopback receiver with faults at the control
# connection (a few seconds each at the scaled time base), and a PT85 storm,
# which needs 8192 packets of real time first (about 75 s, run alone).
qov_add_test(health_recovery_acceptance_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/recovery_acceptance_test.cpp
  DEPS qov_playback qov_test_peer_rtsp LABELS health)
qov_add_test(health_pt85_storm_acceptance_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/pt85_storm_acceptance_test.cpp
  DEPS qov_playback qov_test_peer_rtsp LABELS health RUN_SERIAL)
