qov_add_test(control_frame_codec_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/frame_codec_test.cpp
  ${PROJECT_SOURCE_DIR}/tests/support/failing_allocation.cpp DEPS qov_control qov_test_support LABELS control)
target_compile_definitions(control_frame_codec_test PRIVATE
  QOV_FRAME_PEER_SCRIPT="${CMAKE_CURRENT_LIST_DIR}/frame_peer.py")
qov_add_fuzzer(control_frame_codec_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/frame_codec_fuzz.cpp DEPS qov_control LABELS control)
