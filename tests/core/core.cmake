qov_add_test(core_env_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/env_test.cpp DEPS qov_core LABELS core)
qov_add_test(core_clock_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/clock_test.cpp DEPS qov_core LABELS core)
qov_add_test(core_log_sink_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/log_sink_test.cpp
  DEPS qov_core qov_state qov_test_support LABELS core)
qov_add_test(core_crash_context_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/crash_context_test.cpp
  DEPS qov_core qov_state qov_playback LABELS core)
qov_add_test(core_process_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/process_test.cpp
  DEPS qov_core qov_state qov_dualmono qov_test_support LABELS core)
target_compile_definitions(core_process_test PRIVATE QOVASK_BINARY="$<TARGET_FILE:qovask>")
add_dependencies(core_process_test qovask)
qov_add_test(core_secure_wipe_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/secure_wipe_test.cpp DEPS qov_core LABELS core)
