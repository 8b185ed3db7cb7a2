# Play and Stop of the window through the installed hooks, with GTK's leg
# sliders: on an X server of its own.
qov_add_test(dualmono_supervisor_hooks_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/supervisor_hooks_test.cpp ${CMAKE_CURRENT_LIST_DIR}/fake_worker_main.cpp
  DEPS qov_dualmono qov_test_support PkgConfig::GTK3 LABELS dualmono
  LAUNCHER ${PROJECT_SOURCE_DIR}/tests/ui/with_xvfb.sh)
