qov_add_test(diagnostics_telemetry_snapshot_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/telemetry_snapshot_test.cpp
  DEPS qov_diagnostics LABELS diagnostics)
