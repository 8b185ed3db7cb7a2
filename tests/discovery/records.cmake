qov_add_test(discovery_records_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/records_test.cpp ${CMAKE_CURRENT_LIST_DIR}/stream_choice_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/service_merge_test.cpp
  DEPS qov_discovery LABELS discovery)
