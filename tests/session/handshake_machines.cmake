qov_add_test(session_handshake_machines_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/handshake_machines_test.cpp
  DEPS qov_session
  LABELS session)
