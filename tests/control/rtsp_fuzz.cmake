# Fuzz targets of the control client's readers (sources and seed corpus under
# fuzz/). Every test run replays the seed corpus; fuzz/run_fuzzers.sh runs
# them under libFuzzer.
foreach(t rtsp_plain_response rtsp_encrypted_response)
  qov_add_fuzzer(control_${t}_fuzz SOURCES ${PROJECT_SOURCE_DIR}/fuzz/control/${t}_fuzz.cpp DEPS qov_control
    LABELS control)
  target_include_directories(control_${t}_fuzz PRIVATE ${PROJECT_SOURCE_DIR})
endforeach()
