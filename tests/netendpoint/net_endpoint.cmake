qov_add_test(netendpoint_net_endpoint_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/net_endpoint_test.cpp
  DEPS qov_netendpoint LABELS netendpoint)
