# The WAV fallback reader of the file source.
qov_add_fuzzer(sources_wav_reader_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/wav_reader_fuzz.cpp DEPS qov_sources
  LABELS sources)
