qov_add_test(ui_rules_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/ui_rules_test.cpp DEPS qov_ui LABELS ui)
