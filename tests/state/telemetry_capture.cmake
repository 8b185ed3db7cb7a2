qov_add_test(state_telemetry_capture_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/telemetry_capture_test.cpp
  DEPS qov_state LABELS state)
