#pragma once
// The Play action: captures the window's choices into the shared state,
// forces the settings this system always streams with, decides the route and
// starts it (one receiver through play_audio_to_airrx, a stereo pair through
// the supervisor hook). GTK main thread only; never waits on the network.
#include <string>

namespace qov {

void on_play_impl();

// Test seam: replaces the start of a single-receiver session (nullptr
// restores play_audio_to_airrx), so a route test runs without a session.
using PlaySingleSessionStart = void (*)(const std::string& target_ip, const std::string& name_keyword, float gain,
                                        int endpoint_ordinal, const std::string& endpoint_id, unsigned seconds);
void set_play_single_session_start_for_test(PlaySingleSessionStart start);

}  // namespace qov
