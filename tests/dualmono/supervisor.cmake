# With the allocator that fails on one thread, for calls that run out of memory.
qov_add_test(dualmono_supervisor_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/supervisor_launch_stop_test.cpp ${CMAKE_CURRENT_LIST_DIR}/fake_worker_main.cpp
          ${PROJECT_SOURCE_DIR}/tests/support/failing_allocation.cpp
  DEPS qov_dualmono qov_test_support LABELS dualmono)
target_compile_definitions(dualmono_supervisor_test PRIVATE QOVASK_BINARY="$<TARGET_FILE:qovask>")
add_dependencies(dualmono_supervisor_test qovask)
# With the allocator that fails on one thread, for a broker thread without memory.
qov_add_test(dualmono_pair_broker_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/pair_broker_test.cpp
  ${PROJECT_SOURCE_DIR}/tests/support/failing_allocation.cpp DEPS qov_dualmono qov_test_support LABELS dualmono)
# With the allocator that fails on one thread, for a handler without memory.
qov_add_test(dualmono_sync_barrier_supervisor_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/sync_barrier_supervisor_test.cpp
  ${PROJECT_SOURCE_DIR}/tests/support/failing_allocation.cpp DEPS qov_dualmono qov_test_support LABELS dualmono)
# Supervision of a running pair (meter tick, exit collection, generation
# recovery) with fake workers; a few seconds of waiting over all cases.
qov_add_test(dualmono_supervision_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/supervision_test.cpp ${CMAKE_CURRENT_LIST_DIR}/fake_worker_main.cpp
  DEPS qov_dualmono qov_test_support LABELS dualmono)
qov_add_test(dualmono_supervision_rules_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/supervision_rules_test.cpp
  DEPS qov_dualmono LABELS dualmono)
# A pair of real workers against two loopback receivers (127.0.0.193 and
# .194): the left worker killed, the pair relaunched; about 10 s. The legs
# keep to their pair clock, so the case runs alone.
qov_add_test(dualmono_pair_recovery_end_to_end_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/pair_recovery_end_to_end_test.cpp
  DEPS qov_dualmono qov_sources qov_test_peer_rtsp LABELS dualmono RUN_SERIAL)
target_compile_definitions(dualmono_pair_recovery_end_to_end_test PRIVATE QOV_QOVASK_BINARY="$<TARGET_FILE:qovask>")
add_dependencies(dualmono_pair_recovery_end_to_end_test qovask)
