qov_add_test(diagnostics_telemetry_compactor_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/telemetry_compactor_test.cpp
  DEPS qov_diagnostics LABELS diagnostics)
