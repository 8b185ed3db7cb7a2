qov_add_test(dualmono_worker_barrier_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/worker_barrier_test.cpp
  DEPS qov_dualmono LABELS dualmono)
# The executable itself in worker mode against the loopback receiver (about
# 40 s over all cases: a 12 s tone run, a 3 s pair-pipe leg, the stop signals). A pair leg ends
# itself when a packet falls 510 ms behind its pair-clock deadline, so the
# streaming cases run alone.
qov_add_test(dualmono_worker_process_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/worker_process_test.cpp
  DEPS qov_dualmono qov_sources qov_test_peer_rtsp LABELS dualmono RUN_SERIAL)
target_compile_definitions(dualmono_worker_process_test PRIVATE QOV_QOVASK_BINARY="$<TARGET_FILE:qovask>")
add_dependencies(dualmono_worker_process_test qovask)
# With the allocator that fails on one thread, for a worker main out of memory.
qov_add_test(dualmono_worker_transport_fault_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/worker_transport_fault_test.cpp
  ${PROJECT_SOURCE_DIR}/tests/support/failing_allocation.cpp
  DEPS qov_dualmono qov_sources qov_test_peer_rtsp LABELS dualmono RUN_SERIAL)
# A worker capturing a sink monitor of the private PipeWire daemon (about 15 s).
qov_add_test(dualmono_worker_pipewire_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/worker_pipewire_test.cpp
  DEPS qov_dualmono qov_sources qov_test_peer_rtsp LABELS dualmono
  LAUNCHER ${PROJECT_SOURCE_DIR}/tests/sources/with_pipewire.sh RESOURCE_LOCK qov_pipewire_daemon)
target_compile_definitions(dualmono_worker_pipewire_test PRIVATE QOV_QOVASK_BINARY="$<TARGET_FILE:qovask>")
add_dependencies(dualmono_worker_pipewire_test qovask)
