qov_add_test(health_heartbeat_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/heartbeat_policy_test.cpp ${CMAKE_CURRENT_LIST_DIR}/heartbeat_loop_test.cpp
  DEPS qov_health LABELS health)
