# The packet path of a stream handle: queue, sender, re-anchor, PT84; the
# sender tests send to the loopback test receiver on 127.0.0.2.
qov_add_test(pipeline_packet_queue_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/packet_queue_test.cpp
  DEPS qov_pipeline LABELS pipeline)
# With the allocator that fails on one thread, for a sender's end without memory.
qov_add_test(pipeline_packet_sender_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/packet_sender_test.cpp
  ${PROJECT_SOURCE_DIR}/tests/support/failing_allocation.cpp DEPS qov_pipeline qov_test_peer_rtsp LABELS pipeline)
