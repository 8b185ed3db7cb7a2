qov_add_test(session_self_tests_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/self_tests_test.cpp
  DEPS qov_session LABELS session)
