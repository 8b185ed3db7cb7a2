# The worker's stop-signal watcher, each case in a child process.
qov_add_test(dualmono_worker_signal_stop_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/worker_signal_stop_test.cpp
  ${PROJECT_SOURCE_DIR}/tests/support/failing_allocation.cpp DEPS qov_dualmono qov_test_support LABELS dualmono)
