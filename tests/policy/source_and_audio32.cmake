qov_add_test(policy_source_and_audio32_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/source_policy_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/audio32_format_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/audio32_observers_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/policy_names_test.cpp
  DEPS qov_policy
  LABELS policy)
