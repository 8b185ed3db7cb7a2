# Fuzz targets of the control client's readers (sources and seed corpus under
# fuzz/). Every test run replays the seed corpus; fuzz/run_fuzzers.sh runs
# them under libFuzzer.
foreach(t rtsp_plain_response rtsp_encrypted_response)
  qov_add_fuzzer(control_${t}_fuzz SOURCES ${PROJECT_SOURCE_DIR}/fuzz/control/${t}_fuzz.cpp DEPS qov_control)
  target_include_directories(control_${t}_fuzz PRIVATE ${PROJECT_SOURCE_DIR})
endforeach()
if(NOT QOV_FUZZ)
  foreach(t control_rtsp_plain_response_fuzz control_rtsp_encrypted_response_fuzz control_tlv8_fuzz)
    file(GLOB seeds CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/fuzz/corpus/${t}/*)
    add_test(NAME ${t}.corpus COMMAND ${t} ${seeds})
    set_tests_properties(${t}.corpus PROPERTIES TIMEOUT 600 LABELS control)
  endforeach()
endif()
