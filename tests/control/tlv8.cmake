qov_add_test(control_tlv8_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/tlv8_test.cpp DEPS qov_control LABELS control)
qov_add_fuzzer(control_tlv8_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/tlv8_fuzz.cpp DEPS qov_control LABELS control)
if(NOT QOV_FUZZ)
  # The replay refuses a corpus file it cannot read (missing, or a folder)
  # instead of trying an empty input in its place.
  add_test(NAME fuzz_replay.missing_corpus_file_fails
    COMMAND control_tlv8_fuzz ${PROJECT_SOURCE_DIR}/fuzz/corpus/control_tlv8_fuzz/m1 ${PROJECT_SOURCE_DIR}/fuzz/corpus/no-such-seed)
  add_test(NAME fuzz_replay.folder_as_corpus_file_fails
    COMMAND control_tlv8_fuzz ${PROJECT_SOURCE_DIR}/fuzz/corpus/control_tlv8_fuzz)
  # The refusal line is printed only right before the replay exits with 1.
  set_tests_properties(fuzz_replay.missing_corpus_file_fails PROPERTIES
    PASS_REGULAR_EXPRESSION "cannot read corpus file [^\n]*no-such-seed" TIMEOUT 120 LABELS control)
  set_tests_properties(fuzz_replay.folder_as_corpus_file_fails PROPERTIES
    PASS_REGULAR_EXPRESSION "cannot read corpus file [^\n]*control_tlv8_fuzz" TIMEOUT 120 LABELS control)
endif()
