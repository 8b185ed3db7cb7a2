# The receiver's own tests: its pieces against standard vectors and bytes made
# with OpenSSL and libavcodec directly, and whole sessions driven by a
# hand-written sender.
qov_add_test(peer_receiver_pieces_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/receiver/pieces_test.cpp
  DEPS qov_test_peer_rtsp LABELS peer)
qov_add_test(peer_receiver_session_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/receiver/session_test.cpp
  DEPS qov_test_peer_rtsp LABELS peer)
qov_add_test(peer_receiver_cli_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/receiver/cli_test.cpp
  DEPS qov_test_peer_rtsp LABELS peer)
target_compile_definitions(peer_receiver_cli_test PRIVATE QOV_TEST_PEER_CLI="$<TARGET_FILE:qov_test_peer_rtsp_cli>")
add_dependencies(peer_receiver_cli_test qov_test_peer_rtsp_cli)
