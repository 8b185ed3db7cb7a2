qov_add_bench(sources_capture_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/capture_bench.cpp DEPS qov_sources)
