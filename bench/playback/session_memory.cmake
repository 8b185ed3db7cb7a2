# Peak memory of one whole playback session (the 100 s tone by default)
# against the loopback receiver, which runs as a process of its own so that
# its packet and PCM records do not count. Needs the test receiver's program.
if(TARGET qov_test_peer_rtsp_cli)
  qov_add_bench(playback_session_memory_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/session_memory_bench.cpp
    DEPS qov_playback)
  target_compile_definitions(playback_session_memory_bench PRIVATE
    QOV_TEST_PEER_CLI="$<TARGET_FILE:qov_test_peer_rtsp_cli>")
  add_dependencies(playback_session_memory_bench qov_test_peer_rtsp_cli)
endif()
