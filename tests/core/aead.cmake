qov_add_test(core_chacha20_poly1305_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/chacha20_poly1305_test.cpp
  DEPS qov_core LABELS core)
qov_add_test(core_big_endian_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/big_endian_test.cpp DEPS qov_core LABELS core)
