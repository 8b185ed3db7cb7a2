qov_add_test(core_thread_start_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/thread_start_test.cpp
  ${PROJECT_SOURCE_DIR}/tests/support/failing_allocation.cpp DEPS qov_core
  LABELS core)
