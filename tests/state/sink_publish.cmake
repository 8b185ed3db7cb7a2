qov_add_test(state_sink_publish_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/sink_publish_test.cpp
  DEPS qov_state LABELS state)
