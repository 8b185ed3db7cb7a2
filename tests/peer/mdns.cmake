# The private network namespace helper: every test that needs a namespace
# makes it through here (with support/real_component.hpp deciding skip or fail).
add_library(qov_test_netns STATIC ${CMAKE_CURRENT_LIST_DIR}/private_netns.cpp)
target_include_directories(qov_test_netns PUBLIC ${PROJECT_SOURCE_DIR}/tests)
target_link_libraries(qov_test_netns PUBLIC qov_test_support)

# The multicast DNS test responder used by every discovery test that sends.
add_library(qov_test_peer_mdns STATIC ${CMAKE_CURRENT_LIST_DIR}/mdns_responder.cpp)
target_include_directories(qov_test_peer_mdns PUBLIC ${PROJECT_SOURCE_DIR}/tests)
target_link_libraries(qov_test_peer_mdns PUBLIC qov_test_netns qov_test_support Threads::Threads)
