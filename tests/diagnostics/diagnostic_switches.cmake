qov_add_test(diagnostics_diagnostic_switches_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/diagnostic_switches_test.cpp
  DEPS qov_diagnostics LABELS diagnostics)
