qov_add_test(policy_machines_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/machine_frame_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/graph_authority_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/strict_rtsp_session_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/control_health_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/cold_start_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/receiver_selection_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/receiver_network_epoch_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/session_order_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/live_source_machine_test.cpp
  DEPS qov_policy
  LABELS policy)
