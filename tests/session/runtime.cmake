qov_add_test(session_runtime_session_e2e_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/runtime_session_e2e_test.cpp
  DEPS qov_session qov_test_peer_rtsp LABELS session)
# These three with the allocator that fails on one thread, for a loop or a
# handler without memory.
qov_add_test(session_event_worker_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/event_worker_test.cpp
  ${PROJECT_SOURCE_DIR}/tests/support/failing_allocation.cpp DEPS qov_session qov_test_peer_rtsp LABELS session)
qov_add_test(session_timing_responder_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/timing_responder_test.cpp
  ${PROJECT_SOURCE_DIR}/tests/support/failing_allocation.cpp DEPS qov_session LABELS session)
qov_add_test(session_listener_start_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/listener_start_test.cpp
  ${PROJECT_SOURCE_DIR}/tests/support/failing_allocation.cpp DEPS qov_session LABELS session)
qov_add_test(session_runtime_serializer_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/runtime_serializer_test.cpp
  DEPS qov_session LABELS session)
qov_add_test(session_setup_record_texts_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/setup_record_texts_test.cpp
  DEPS qov_session LABELS session)
