qov_add_test(session_stream_session_engine_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/stream_session_engine_test.cpp
  DEPS qov_session
  LABELS session)
