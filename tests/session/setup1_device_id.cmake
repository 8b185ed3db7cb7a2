qov_add_test(session_setup1_device_id_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/setup1_device_id_test.cpp
  DEPS qov_session LABELS session)
