qov_add_test(session_t103_plan_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/t103_plan_test.cpp
  DEPS qov_session
  LABELS session)
