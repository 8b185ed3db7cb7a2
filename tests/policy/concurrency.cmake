qov_add_test(policy_concurrency_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/concurrency_test.cpp
  DEPS qov_policy
  LABELS policy)
