// The encoder-lane choice for the next session: indices outside 0..4 become
// lane 0, the own-encoder flag follows lanes 2..4, and the selection line
// reports the lane's policy.
#include <gtest/gtest.h>

#include <mutex>
#include <string>

#include "playback/alac_lane_selection.hpp"
#include "state/shared_state.hpp"

namespace qov {
namespace {

// Only 0 to 4 are kept; 5, 16, -1 and the smallest int (written as -2147483647 - 1 to stay a valid
// int literal) all collapse to lane 0, and own is true exactly for 2, 3 and 4.
TEST(AlacLaneSelection, IndicesAreForcedIntoTheOfferedLanes) {
  struct Case {
    int index;
    int lane;
    bool own;
  } cases[] = {{0, 0, false}, {1, 1, false}, {2, 2, true}, {3, 3, true}, {4, 4, true},
               {5, 0, false}, {16, 0, false}, {-1, 0, false}, {-2147483647 - 1, 0, false}};
  for (const Case& c : cases) {
    {
      // Seeds lane 77 and the opposite own flag, so a call that leaves either field untouched
      // fails; the inner block releases g_state.mu before the call.
      std::lock_guard<std::mutex> lock(g_state.mu);
      g_state.alac_lane = 77;
      g_state.alac_own_lane = !c.own;
    }
    apply_alac_backend_mode_env_and_state(c.index, "gtk_changed");
    // Reads the result back under the same mutex that guards the fields.
    std::lock_guard<std::mutex> lock(g_state.mu);
    EXPECT_EQ(g_state.alac_lane, c.lane) << c.index;
    EXPECT_EQ(g_state.alac_own_lane, c.own) << c.index;
  }
}

TEST(AlacLaneSelection, SelectionLineReportsTheLanesPolicy) {
  // Lane 3 is checked as the whole line, so any field rename, reorder or spacing change fails; the
  // source argument ends up as the trailing source= field.
  EXPECT_EQ(alac_lane_selection_line(3, "gtk_init"),
            "qoVASKgtk ALAC_LANE_GUI_SELECTED: mode_index=3 mode=qoown_ag0_gated_HYBRID_send_native_fallback "
            "ui_label=\"qoOWN AG0 Hybrid Send + Native Fallback\" gui_authority=true env_override_applied=false "
            "env_seed_only=false rc1_startup_default_locked=true force_own_alac352=true native_apple_only=false "
            "native_reference_decode_gate_request=true native_parallel=true qoown_dry_run_only=false "
            "shadow_oracle_only=false allow_compressed_send=true allow_ag0_homepod_lab_send=true lab_alac32_mode=false "
            "lab_alac32_bit_depth=0 lab_alac32_no_send_probe=false lab_alac32_send_probe=false "
            "lab_ap2_alac24_48k_identity_audit=false ap2_stream_identity=ALAC_48000_S24_2_candidate "
            "ap2_effective_bit_depth=0 ap2_pcm_container_bits=0 ap2_sample_rate=0 "
            "explicit_send_env_QOZYPRO_ENABLE_LAB_ALAC32_SEND_PROBE=false "
            "safety_policy=qoown_ag0_gated_hybrid_send_with_native_apple_fallback "
            "applies_to_next_playback_session=true current_active_stream_unchanged=true source=gtk_init");
  // A null source must print source=none rather than an empty value.
  const std::string l1 = alac_lane_selection_line(1, nullptr);
  // Lane 1 is the dry-run gate: dry-run and shadow-oracle flags on, compressed send off.
  EXPECT_NE(l1.find("mode=native_apple_reference_decode_gate ui_label=\"Native Apple + qoOWN Dry-Run Gate\""),
            std::string::npos);
  EXPECT_NE(l1.find(" qoown_dry_run_only=true shadow_oracle_only=true allow_compressed_send=false"), std::string::npos);
  EXPECT_NE(l1.find(" source=none"), std::string::npos);
  const std::string l0 = alac_lane_selection_line(0, "play_capture");
  // Lane 0 is native-only and its policy name says it fails closed with no fallback.
  EXPECT_NE(l0.find("mode_index=0 mode=auto_native_apple_ONLY ui_label=\"Native Apple ONLY\""), std::string::npos);
  EXPECT_NE(l0.find(" native_apple_only=true "), std::string::npos);
  EXPECT_NE(l0.find(" safety_policy=native_apple_open_source_alac_only_fail_closed_no_fallback "), std::string::npos);
  const std::string l4 = alac_lane_selection_line(4, "dualmono7_worker_cli");
  EXPECT_NE(l4.find(" safety_policy=qoown_only_kvbgold_ag0_send_after_gate_no_native_parallel_env_ignored "),
            std::string::npos);
  // Lane 2 forces the own encoder yet turns off the native gate, native parallel and both send
  // permissions; matching one substring also fixes the order of these fields.
  EXPECT_NE(alac_lane_selection_line(2, "x").find(" force_own_alac352=true native_apple_only=false "
                                                  "native_reference_decode_gate_request=false native_parallel=false "
                                                  "qoown_dry_run_only=false shadow_oracle_only=false "
                                                  "allow_compressed_send=false allow_ag0_homepod_lab_send=false"),
            std::string::npos);
}

}  // namespace
}  // namespace qov
