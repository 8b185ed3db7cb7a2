qov_add_test(health_monitor_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/monitor_run_test.cpp
  DEPS qov_health LABELS health)
