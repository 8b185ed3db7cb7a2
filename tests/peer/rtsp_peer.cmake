# The loopback test receiver: RTSP/1.0, GET /info, transient pair-setup, the
# encrypted control and event connections, and the RTP, control and timing
# ports with ALAC decoding by libavcodec, written apart from the sender's own
# code: it links none of the product's libraries.
add_library(qov_test_peer_rtsp STATIC
  ${CMAKE_CURRENT_LIST_DIR}/rtsp/peer_aead.cpp
  ${CMAKE_CURRENT_LIST_DIR}/rtsp/peer_tlv8.cpp
  ${CMAKE_CURRENT_LIST_DIR}/rtsp/peer_srp_server.cpp
  ${CMAKE_CURRENT_LIST_DIR}/rtsp/peer_frame_cipher.cpp
  ${CMAKE_CURRENT_LIST_DIR}/rtsp/peer_rtsp_message.cpp
  ${CMAKE_CURRENT_LIST_DIR}/rtsp/peer_info_plist.cpp
  ${CMAKE_CURRENT_LIST_DIR}/rtsp/peer_plist.cpp
  ${CMAKE_CURRENT_LIST_DIR}/rtsp/peer_rtp_packets.cpp
  ${CMAKE_CURRENT_LIST_DIR}/rtsp/peer_alac_decoder.cpp
  ${CMAKE_CURRENT_LIST_DIR}/rtsp/peer_media_receiver.cpp
  ${CMAKE_CURRENT_LIST_DIR}/rtsp/peer_event_channel.cpp
  ${CMAKE_CURRENT_LIST_DIR}/rtsp/peer_threads.cpp
  ${CMAKE_CURRENT_LIST_DIR}/rtsp/rtsp_peer.cpp)
target_include_directories(qov_test_peer_rtsp PUBLIC ${PROJECT_SOURCE_DIR}/tests)
target_link_libraries(qov_test_peer_rtsp PUBLIC OpenSSL::Crypto PkgConfig::PLIST PkgConfig::AVCODEC Threads::Threads)

add_executable(qov_test_peer_rtsp_cli ${CMAKE_CURRENT_LIST_DIR}/rtsp/peer_cli.cpp)
target_link_libraries(qov_test_peer_rtsp_cli PRIVATE qov_test_peer_rtsp)
