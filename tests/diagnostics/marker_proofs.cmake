qov_add_test(diagnostics_marker_proofs_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/marker_proofs_test.cpp
  DEPS qov_diagnostics LABELS diagnostics)
