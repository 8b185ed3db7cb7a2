# The multicast DNS test responder and the private network namespace helper
# used by every discovery test that sends.
add_library(qov_test_peer_mdns STATIC
  ${CMAKE_CURRENT_LIST_DIR}/mdns_responder.cpp
  ${CMAKE_CURRENT_LIST_DIR}/private_netns.cpp)
target_include_directories(qov_test_peer_mdns PUBLIC ${PROJECT_SOURCE_DIR}/tests)
target_link_libraries(qov_test_peer_mdns PUBLIC qov_test_support Threads::Threads)
