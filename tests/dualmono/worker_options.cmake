qov_add_test(dualmono_worker_options_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/worker_options_test.cpp
  DEPS qov_dualmono LABELS dualmono)
