find_package(X11 REQUIRED)
# Window tests: each case builds the real window in its own process under its
# own X server (with_xvfb.sh); a missing X server fails them.
qov_add_test(ui_window_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/window_build_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/window_actions_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/window_console_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/window_tray_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/window_quit_signal_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/window_play_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/window_receiver_panel_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/window_test_support.cpp
  DEPS qov_ui qov_test_support qov_test_netns qov_test_peer_mdns PkgConfig::GTK3 X11::X11
  LABELS ui
  LAUNCHER ${CMAKE_CURRENT_LIST_DIR}/with_xvfb.sh)
target_compile_definitions(ui_window_test PRIVATE QOV_UI_SCREENSHOT_DIR="${PROJECT_BINARY_DIR}/ui-screenshots")

# The real program started as a user starts it, on its own X server.
qov_add_test(ui_process_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/process_startup_test.cpp
  DEPS qov_core
  LABELS ui
  LAUNCHER ${CMAKE_CURRENT_LIST_DIR}/with_xvfb.sh)
target_compile_definitions(ui_process_test PRIVATE QOV_QOVASK_PROGRAM="$<TARGET_FILE:qovask>")
add_dependencies(ui_process_test qovask)

# Sessions started from the window against the loopback test receiver.
qov_add_test(ui_window_session_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/window_session_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/window_test_support.cpp
  DEPS qov_ui qov_test_peer_rtsp PkgConfig::GTK3
  LABELS ui
  LAUNCHER ${CMAKE_CURRENT_LIST_DIR}/with_xvfb.sh)

# The window's handlers meeting memory running out on the GTK thread (the
# failing allocator replaces the program's global operator new).
qov_add_test(ui_window_memory_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/window_handler_memory_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/window_test_support.cpp
          ${PROJECT_SOURCE_DIR}/tests/support/failing_allocation.cpp
  DEPS qov_ui PkgConfig::GTK3
  LABELS ui
  LAUNCHER ${CMAKE_CURRENT_LIST_DIR}/with_xvfb.sh)
