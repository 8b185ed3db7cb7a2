qov_add_test(rtp_udp_socket_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/udp_socket_test.cpp
  DEPS qov_rtp qov_test_netns qov_test_support LABELS rtp)
