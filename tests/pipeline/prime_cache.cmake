qov_add_test(pipeline_prime_cache_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/ddr_prime_cache_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/packet_refill_test.cpp
  DEPS qov_pipeline
  LABELS pipeline)
