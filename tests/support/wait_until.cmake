qov_add_test(support_wait_until_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/wait_until_test.cpp LABELS support)
