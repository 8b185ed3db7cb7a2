# Reads the construction and destruction order of the process-wide objects
# from the real qovask under gdb.
qov_add_test(core_startup_order_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/startup_order_test.cpp
  DEPS qov_test_support LABELS core)
target_compile_definitions(core_startup_order_test PRIVATE QOVASK_BINARY="$<TARGET_FILE:qovask>"
  QOV_STARTUP_GDB_SCRIPT="${CMAKE_CURRENT_LIST_DIR}/startup_order.gdb.py")
add_dependencies(core_startup_order_test qovask)
