qov_add_test(diagnostics_stop_audit_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/stop_audit_test.cpp
  DEPS qov_diagnostics LABELS diagnostics)
qov_add_test(diagnostics_session_reports_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/level_meter_test.cpp ${CMAKE_CURRENT_LIST_DIR}/tone_report_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/frame_forensic_ledger_test.cpp
  DEPS qov_diagnostics LABELS diagnostics)
