qov_add_test(session_rtp_start_gates_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/rtp_start_gates_test.cpp
  DEPS qov_session
  LABELS session)
