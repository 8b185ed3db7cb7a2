qov_add_test(control_stream_identity_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/stream_identity_test.cpp
  DEPS qov_control LABELS control)
