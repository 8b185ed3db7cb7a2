qov_add_test(playback_capture_session_side_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/capture_session_side_test.cpp
  DEPS qov_playback LABELS playback)
# Beside a private PipeWire daemon started for each case.
qov_add_test(playback_capture_session_daemon_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/capture_session_daemon_test.cpp
  DEPS qov_playback LABELS playback LAUNCHER ${PROJECT_SOURCE_DIR}/tests/sources/with_pipewire.sh
  RESOURCE_LOCK qov_pipewire_daemon)
# With the allocator that fails on one thread, for a failure whose reason
# cannot be built.
qov_add_test(playback_live_capture_pump_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/live_capture_pump_test.cpp
  ${PROJECT_SOURCE_DIR}/tests/support/failing_allocation.cpp DEPS qov_playback LABELS playback)
# A whole session capturing sink A of the private daemon to the loopback receiver.
qov_add_test(playback_live_capture_session_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/live_capture_session_test.cpp
  DEPS qov_playback qov_test_peer_rtsp LABELS playback LAUNCHER ${PROJECT_SOURCE_DIR}/tests/sources/with_pipewire.sh)
# The same sweep on a live capture session of the private daemon's sink A.
qov_add_test(playback_allocation_sweep_capture_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/allocation_sweep_capture_test.cpp
  ${PROJECT_SOURCE_DIR}/tests/support/failing_allocation.cpp DEPS qov_playback qov_test_peer_rtsp LABELS playback
  LAUNCHER ${PROJECT_SOURCE_DIR}/tests/sources/with_pipewire.sh)
