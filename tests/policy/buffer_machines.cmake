qov_add_test(policy_buffer_machines_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/runtime_buffer_governor_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/experiment30_low_water_test.cpp
  DEPS qov_policy
  LABELS policy)
