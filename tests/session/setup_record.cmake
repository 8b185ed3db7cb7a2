qov_add_test(session_setup_record_handshake_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/setup_record_handshake_test.cpp
  DEPS qov_session qov_test_peer_rtsp LABELS session)
qov_add_test(session_setup_record_failure_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/setup_record_failure_test.cpp
  DEPS qov_session qov_test_peer_rtsp LABELS session)
qov_add_test(session_stream_start_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/stream_start_test.cpp
  DEPS qov_session qov_test_peer_rtsp LABELS session)
qov_add_test(session_setup_record_stream_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/setup_record_stream_test.cpp
  DEPS qov_session qov_test_peer_rtsp qov_test_netns qov_test_support LABELS session)
qov_add_test(session_pt85_listener_rules_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/pt85_listener_rules_test.cpp
  DEPS qov_session LABELS session)
qov_add_test(session_fresh_contract_probe_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/fresh_contract_probe_test.cpp
  DEPS qov_session qov_test_peer_rtsp LABELS session)
