qov_add_test(control_rtsp_request_model_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/rtsp_request_model_test.cpp
  DEPS qov_control LABELS control)
