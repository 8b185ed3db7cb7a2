qov_add_test(session_stream_config_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/stream_config_test.cpp
  DEPS qov_session_types LABELS session)
