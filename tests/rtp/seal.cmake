qov_add_test(rtp_seal_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/seal_test.cpp
  DEPS qov_rtp qov_test_support LABELS rtp)
target_compile_definitions(rtp_seal_test PRIVATE QOV_RTP_TEST_DIR="${CMAKE_CURRENT_LIST_DIR}")
