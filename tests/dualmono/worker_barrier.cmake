qov_add_test(dualmono_worker_barrier_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/worker_barrier_test.cpp
  DEPS qov_dualmono LABELS dualmono)
