qov_add_bench(bench_core_log_sink SOURCES ${CMAKE_CURRENT_LIST_DIR}/log_sink_bench.cpp DEPS qov_core qov_state)
