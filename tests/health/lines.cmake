qov_add_test(health_lines_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/master_clock_health_line_test.cpp ${CMAKE_CURRENT_LIST_DIR}/render_health_lines_test.cpp
  DEPS qov_health LABELS health)
qov_add_test(health_fragments_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/stream_health_fragments_test.cpp
  DEPS qov_health LABELS health)
