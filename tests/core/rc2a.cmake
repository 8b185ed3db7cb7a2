qov_add_test(core_rc2a_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/rc2a_test.cpp DEPS qov_core LABELS core)
