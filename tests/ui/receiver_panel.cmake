find_package(Fontconfig REQUIRED)
# Receiver panel, gain and meter rules that need no display: label texts,
# combo positions, the wheel, the master gain arithmetic and the meter drawn
# on an image surface.
qov_add_test(ui_receiver_panel_rules_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/receiver_labels_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/gain_rules_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/meter_drawing_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/leg_meter_labels_test.cpp
  DEPS qov_ui Fontconfig::Fontconfig
  LABELS ui)
