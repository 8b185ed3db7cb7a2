qov_add_test(policy_file_source_machine_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/file_source_machine_test.cpp
  DEPS qov_policy
  LABELS policy)
