# A whole pair: the real executable as both workers against two loopback
# receivers (127.0.0.177 and .178), a live pair through the broker's capture
# seam and a tone pair, each a few seconds then the supervisor stop. The
# legs keep to their pair clock, so the case runs alone.
qov_add_test(dualmono_pair_end_to_end_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/pair_end_to_end_test.cpp
  DEPS qov_dualmono qov_sources qov_test_peer_rtsp LABELS dualmono RUN_SERIAL)
target_compile_definitions(dualmono_pair_end_to_end_test PRIVATE QOV_QOVASK_BINARY="$<TARGET_FILE:qovask>")
add_dependencies(dualmono_pair_end_to_end_test qovask)
qov_add_test(dualmono_tonetest_supervisor_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/tonetest_supervisor_test.cpp
  DEPS qov_dualmono qov_test_support LABELS dualmono)
