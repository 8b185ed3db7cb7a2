qov_add_test(ui_rules_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/ui_rules_test.cpp DEPS qov_ui LABELS ui)
qov_add_test(ui_handler_wrapper_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/handler_wrapper_test.cpp ${PROJECT_SOURCE_DIR}/tests/support/failing_allocation.cpp
  DEPS qov_ui LABELS ui)
