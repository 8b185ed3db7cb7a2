qov_add_test(core_text_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/text_test.cpp DEPS qov_core LABELS core)
