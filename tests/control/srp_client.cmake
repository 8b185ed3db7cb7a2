qov_add_test(control_srp_client_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/srp_client_test.cpp
  DEPS qov_control qov_test_support LABELS control)
target_compile_definitions(control_srp_client_test PRIVATE
  QOV_SRP_PEER_SCRIPT="${CMAKE_CURRENT_LIST_DIR}/srp_peer.py")
