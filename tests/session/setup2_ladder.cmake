qov_add_test(session_setup2_ladder_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/setup2_ladder_test.cpp
  DEPS qov_session
  LABELS session)
