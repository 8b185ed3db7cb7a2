qov_add_test(control_rtsp_client_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/rtsp_client_test.cpp
  DEPS qov_control LABELS control)
qov_add_test(control_rtsp_connect_e2e_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/rtsp_connect_e2e_test.cpp
  DEPS qov_control qov_test_peer_rtsp LABELS control)
qov_add_test(control_rtsp_connect_timeout_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/rtsp_connect_timeout_test.cpp
  DEPS qov_control qov_test_netns qov_test_support LABELS control)
qov_add_test(control_rtsp_pairing_e2e_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/rtsp_pairing_e2e_test.cpp
  ${PROJECT_SOURCE_DIR}/tests/support/failing_allocation.cpp DEPS qov_control qov_test_peer_rtsp LABELS control)
