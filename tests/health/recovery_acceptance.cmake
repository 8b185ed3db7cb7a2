# Whole sessions against the loopback receiver with faults at the control
# connection, a few seconds each at the scaled time base.
qov_add_test(health_recovery_acceptance_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/recovery_acceptance_test.cpp
  DEPS qov_playback qov_test_peer_rtsp LABELS health)
