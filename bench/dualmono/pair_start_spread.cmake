# First-packet spread of a stereo pair's two legs: the real executable as
# both workers against two loopback receivers (127.0.0.187 and .188). Needs
# the test receiver, so only with the tests built.
if(TARGET qov_test_peer_rtsp AND TARGET qovask)
  qov_add_bench(dualmono_pair_start_spread_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/pair_start_spread_bench.cpp
    DEPS qov_dualmono qov_sources qov_test_peer_rtsp)
  target_include_directories(dualmono_pair_start_spread_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_compile_definitions(dualmono_pair_start_spread_bench PRIVATE QOV_QOVASK_BINARY="$<TARGET_FILE:qovask>")
  add_dependencies(dualmono_pair_start_spread_bench qovask)
endif()
