qov_add_test(core_process_spawn_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/process_spawn_test.cpp DEPS qov_core LABELS core)
