# The pair-pipe consumer of a dual-mono worker, on whatever its pipe holds.
qov_add_fuzzer(sources_pair_pipe_consumer_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/pair_pipe_consumer_fuzz.cpp
  DEPS qov_sources LABELS sources)
