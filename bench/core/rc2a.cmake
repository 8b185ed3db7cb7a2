qov_add_bench(bench_core_rc2a SOURCES ${CMAKE_CURRENT_LIST_DIR}/rc2a_bench.cpp DEPS qov_core)
