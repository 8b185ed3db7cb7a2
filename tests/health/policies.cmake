qov_add_test(health_policies_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/pt85_policy_test.cpp ${CMAKE_CURRENT_LIST_DIR}/render_poisoned_test.cpp
  DEPS qov_health LABELS health)
