qov_add_test(ui_volume_grid_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/volume_grid_test.cpp DEPS qov_ui LABELS ui)
