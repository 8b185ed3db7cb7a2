qov_add_test(dualmono_ipc_files_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ipc_files_test.cpp ${CMAKE_CURRENT_LIST_DIR}/sync_files_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/transport_health_test.cpp ${CMAKE_CURRENT_LIST_DIR}/rtp_egress_test.cpp
  DEPS qov_dualmono LABELS dualmono)
qov_add_test(dualmono_worker_status_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/worker_status_test.cpp
  DEPS qov_dualmono LABELS dualmono)
