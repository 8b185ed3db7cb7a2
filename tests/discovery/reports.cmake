qov_add_test(discovery_reports_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/endpoint_proof_test.cpp ${CMAKE_CURRENT_LIST_DIR}/topology_report_test.cpp
  DEPS qov_discovery LABELS discovery)
