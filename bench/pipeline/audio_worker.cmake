qov_add_bench(pipeline_audio_worker_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/audio_worker_bench.cpp DEPS qov_pipeline)
