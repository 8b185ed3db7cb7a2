/*
 * Handles the Play button. on_play_impl reads the window's controls, writes a fixed playback
 * configuration into g_state, sets the playback buffer and volume, then chooses one of three
 * routes and starts it. A route either launches a stereo pair of worker processes through
 * launch_dualmono_pair or starts one receiver session, through the test seam when one is set and
 * play_audio_to_airrx otherwise. The tree row is synced before the selection is copied, and the
 * selection and pair groups are copied once under g_state.mu, so the chosen route works on that
 * snapshot. A blocked route logs its reason and starts nothing.
 */
#include "ui/play_action.hpp"

#include <gtk/gtk.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <vector>

#include "alac/frame_encoder.hpp"
#include "core/log_sink.hpp"
#include "core/text.hpp"
#include "discovery/stream_choice.hpp"
#include "pipeline/buffer_profile.hpp"
#include "playback/alac_lane_selection.hpp"
#include "playback/session_start.hpp"
#include "sources/channel_select.hpp"
#include "sources/source_policy.hpp"
#include "state/shared_state.hpp"
#include "ui/action_lines.hpp"
#include "ui/capture_controls.hpp"
#include "ui/pair_launch_hook.hpp"
#include "ui/play_route.hpp"
#include "ui/receiver_selection.hpp"
#include "ui/receiver_tree.hpp"
#include "ui/ui_widgets.hpp"
#include "ui/volume_grid.hpp"
#include "ui/window_helpers.hpp"

namespace qov {

namespace {

// Null means real sessions; a test stores a replacement through
// set_play_single_session_start_for_test.
std::atomic<PlaySingleSessionStart> g_single_start_seam{nullptr};

const char* tf(bool b) { return b ? "true" : "false"; }

// The row selected in the tree at Play refreshes the selection.
void sync_selected_tree_row() {
  // Without a tree, or with no row selected, the selection held in g_state stays as it was.
  if (g_ui.receiver_tree_view == nullptr) return;
  GtkTreeSelection* selection = gtk_tree_view_get_selection(GTK_TREE_VIEW(g_ui.receiver_tree_view));
  GtkTreeModel* model = nullptr;
  GtkTreeIter it;
  if (selection == nullptr || !gtk_tree_selection_get_selected(selection, &model, &it) || model == nullptr) return;
  gint kind = 0;
  gint device = -1;
  gint pair = -1;
  // The -1 defaults remain when a column is unset, so such a row matches none of the branches
  // below.
  gtk_tree_model_get(model, &it, kTreeColKind, &kind, kTreeColDeviceIndex, &device, kTreeColPairIndex, &pair, -1);
  // Pair rows and leg rows both select the whole pair: a leg row never narrows Play to one
  // receiver.
  if (kind == kTreeRowPair && pair >= 0) {
    qozygtk_select_stereo_pair_from_tree(static_cast<uint64_t>(pair));
    tx_log("qoVASKgtk DUALMONO7_PLAY_SYNC_SELECTED_PAIR_ROW: pair_index=" + std::to_string(pair) +
           " pair_selection_authoritative=true");
  } else if (kind == kTreeRowLeg && pair >= 0) {
    qozygtk_select_stereo_pair_from_tree(static_cast<uint64_t>(pair));
    tx_log("qoVASKgtk DUALMONO7_PLAY_SYNC_LEG_ROW_AS_PAIR: pair_index=" + std::to_string(pair) +
           " pair_selection_authoritative=true no_single_receiver_fallback=true");
  } else if (kind == kTreeRowSingle && device >= 0) {
    qozygtk_select_single_receiver_from_tree(static_cast<uint64_t>(device));
    tx_log("qoVASKgtk DUALMONO7_PLAY_SYNC_SINGLE_ROW: device_index=" + std::to_string(device) +
           " legacy_single_receiver_path=true");
  }
}

double master_db_snapped() {
  // Without the scale the level is -33 dB, the scale's safe mark, before the grid snap.
  const double raw = g_ui.master_scale != nullptr ? gtk_range_get_value(GTK_RANGE(g_ui.master_scale)) : -33.0;
  return qozygtk_volume_db_snap(raw);
}

// The values every route hands on.
struct PlayCapture {
  // on_play_impl overwrites this from the test tone flag, so only TestTone or
  // PipeWireOutputMonitor ever reaches a route.
  AudioSourceMode source = AudioSourceMode::PipeWireOutputMonitor;
  WasapiEndpointSelection endpoint;
  int tone_channels = 2;
  bool prefer_ipv6 = false;
  // The snapped master level in dB; pair launches receive this value, while single sessions
  // receive gain.
  double master_db = -33.0;
  // The linear gain derived from master_db; it is also handed to the playback volume.
  float gain = 0.0f;
  unsigned seconds = 0;
};

// Launches with no audio file, no loop and no recovery flag. The source is passed separately so
// that route_selection can send a test tone whatever c.source holds.
void launch_pair(const PlayCapture& c, const AirRxDevice& left, const AirRxDevice& right, AudioSourceMode source) {
  // A refused launch has logged its own reason; the Play action has nothing
  // to add.
  (void)launch_dualmono_pair(left, right, source, "", false, c.tone_channels, c.endpoint.endpoint_ordinal,
                             c.endpoint.endpoint_id, c.master_db, c.seconds, false);
}

void start_single_session(const std::string& ip, const std::string& keyword, const PlayCapture& c) {
  // The seam is loaded once per start and gets exactly the arguments that play_audio_to_airrx
  // would get.
  const PlaySingleSessionStart seam = g_single_start_seam.load();
  if (seam != nullptr) {
    seam(ip, keyword, c.gain, c.endpoint.endpoint_ordinal, c.endpoint.endpoint_id, c.seconds);
  } else {
    play_audio_to_airrx(ip, keyword, c.gain, c.endpoint.endpoint_ordinal, c.endpoint.endpoint_id, c.seconds);
  }
}

// An empty result means the device has no endpoint to stream to; each caller stops or skips on it.
std::optional<QoNetEndpoint> endpoint_of(const AirRxDevice& d, bool prefer_ipv6) {
  return preferred_stream_endpoint(d, prefer_ipv6);
}

void route_destination_combos(const PlayCapture& c) {
  AirRxDevice left;
  AirRxDevice right;
  std::string reason;
  // On failure, reason holds the helper's explanation; two lines are logged and nothing starts,
  // with no single-receiver fallback.
  if (!qozygtk_dualmono7_devices_from_destination_combos(left, right, reason)) {
    tx_log("qoVASKgtk DUALMONO7_DESTINATION_TOPOLOGY_INVALID: reason=\"" + reason +
           "\" fallback=disabled_for_safety_no_single_receiver_fallthrough_when_unified_shell_enabled=true");
    tx_log("qoVASKgtk DUALMONO7_PLAY_BLOCKED_NO_VALID_TWO_LEG_DESTINATION: "
           "action=select_distinct_L_and_R_HomePods_or_turn_off_DUALMONO7_unified_shell");
    return;
  }
  // Leg names and channel choices are logged before the launch, so the captured topology appears
  // even if the supervisor refuses it.
  std::string line = std::string("qoVASKgtk DUALMONO7_DESTINATION_TOPOLOGY_CAPTURED: source=\"") + as_label(c.source) +
                     "\" process_model=supervisor_two_isolated_worker_processes "
                     "optional_one_process_pair_worker=disabled left_destination=\"" +
                     escape_peer_text(qozygtk_device_node_name_for_keyword(left)) + "\" right_destination=\"" +
                     escape_peer_text(qozygtk_device_node_name_for_keyword(right)) + "\" left_channel=" +
                     dualmono7_channel_select_name(g_dualmono7_left_leg_channel_select.load()) +
                     " right_channel=" + dualmono7_channel_select_name(g_dualmono7_right_leg_channel_select.load()) +
                     " shared_capture_clock=false";
  // The live monitor gets its own capture clock per worker; any other source (here only the test
  // tone) gets a tone generator per worker.
  line += c.source == AudioSourceMode::PipeWireOutputMonitor ? " independent_worker_capture_clocks=true"
                                                              : " independent_worker_tone_generators=true";
  line += " sender_processes_scheduled_to_same_absolute_start_time=true per_leg_gain_controls=true "
          "per_leg_meters=true decoupled_meter_ipc=true";
  tx_log(line);
  tx_log("qoVASKgtk DUALMONO7_SUPERVISOR_SELECTED: reason=DUALMONO6_one_process_pair_worker_was_choppy; "
         "action=launch_two_isolated_single_receiver_workers");
  launch_pair(c, left, right, c.source);
}

// Empty manual entries are filled from the selected stereo pair.
void autofill_manual_entries(bool prefer_ipv6) {
  // Both manual IP entries must exist and at least one must be empty; otherwise the entries are
  // left as typed.
  if (g_ui.manual_left_ip_entry == nullptr || g_ui.manual_right_ip_entry == nullptr) return;
  const bool left_empty = qozygtk_trim_ascii(entry_text(g_ui.manual_left_ip_entry)).empty();
  const bool right_empty = qozygtk_trim_ascii(entry_text(g_ui.manual_right_ip_entry)).empty();
  if (!left_empty && !right_empty) return;
  ReceiverSelectionCopy sel;
  AirRxDevice left;
  AirRxDevice right;
  bool have_pair = false;
  {
    // Devices are copied under the lock, and the GTK entries are written after it is released, so
    // no GTK call runs while g_state.mu is held.
    std::lock_guard lock(g_state.mu);
    sel = receiver_selection_copy_locked();
    // selection_kind 1 with pair_selected is a pair selection; an index past the current groups
    // counts as no pair. Swap exchanges which device fills L and which fills R.
    if (sel.selection_kind == 1 && sel.pair_selected && sel.selected_pair_index < g_state.stereo_pair_groups.size()) {
      const StereoPairGroup& g = g_state.stereo_pair_groups[sel.selected_pair_index];
      left = sel.swap_left_right ? g.right.device : g.left.device;
      right = sel.swap_left_right ? g.left.device : g.right.device;
      have_pair = true;
    }
  }
  if (!have_pair) return;
  const auto lep = endpoint_of(left, prefer_ipv6);
  const auto rep = endpoint_of(right, prefer_ipv6);
  // Both endpoints are needed: if either is missing, neither entry is filled, not even the empty
  // one.
  if (!lep || !rep) return;
  // Only empty entries are written, so a typed address is kept. Each name entry is filled based on
  // its own emptiness, not on whether its IP entry was filled.
  if (left_empty) gtk_entry_set_text(GTK_ENTRY(g_ui.manual_left_ip_entry), lep->ip.c_str());
  if (right_empty) gtk_entry_set_text(GTK_ENTRY(g_ui.manual_right_ip_entry), rep->ip.c_str());
  if (g_ui.manual_left_name_entry != nullptr && qozygtk_trim_ascii(entry_text(g_ui.manual_left_name_entry)).empty()) {
    gtk_entry_set_text(GTK_ENTRY(g_ui.manual_left_name_entry), qozygtk_device_node_name_for_keyword(left).c_str());
  }
  if (g_ui.manual_right_name_entry != nullptr &&
      qozygtk_trim_ascii(entry_text(g_ui.manual_right_name_entry)).empty()) {
    gtk_entry_set_text(GTK_ENTRY(g_ui.manual_right_name_entry), qozygtk_device_node_name_for_keyword(right).c_str());
  }
  tx_log("qoVASKgtk DUALMONO7_MANUAL_FIELDS_AUTOFILLED_FROM_SELECTED_PAIR: pair_index=" +
         std::to_string(sel.selected_pair_index) + " swap=" + tf(sel.swap_left_right) + " left_ip=" + lep->ip +
         " right_ip=" + rep->ip +
         " left_host=" + escape_peer_text(left.host) + " right_host=" + escape_peer_text(right.host) +
         " reason=manual_override_checked_with_empty_fields");
}

void route_manual(const PlayCapture& c) {
  // Autofill runs first so that the validation below sees any entries the selected pair has just
  // filled.
  autofill_manual_entries(c.prefer_ipv6);
  AirRxDevice left;
  AirRxDevice right;
  std::string error;
  // These are read after autofill and escaped, and are used only in the log lines.
  const std::string lip = escape_peer_text(entry_text(g_ui.manual_left_ip_entry));
  const std::string rip = escape_peer_text(entry_text(g_ui.manual_right_ip_entry));
  // Invalid manual fields are logged with the entries as typed, and nothing starts.
  if (!qozygtk_manual_dualmono_devices_from_ui(left, right, error, c.prefer_ipv6)) {
    tx_log("qoVASKgtk DUALMONO7_MANUAL_TOPOLOGY_INVALID: reason=\"" + error + "\" left_ip=\"" + lip +
           "\" right_ip=\"" + rip + "\"");
    return;
  }
  tx_log(std::string("qoVASKgtk DUALMONO7_MANUAL_TOPOLOGY_CAPTURED: enabled=true source=\"") + as_label(c.source) +
         "\" left_ip=\"" + lip + "\" left_nickname=\"" + escape_peer_text(entry_text(g_ui.manual_left_name_entry)) +
         "\" right_ip=\"" + rip + "\" right_nickname=\"" + escape_peer_text(entry_text(g_ui.manual_right_name_entry)) +
         "\" container=stereo_S16_44100_each_leg content_policy=per_leg_channel_dropdowns "
         "one_global_source_clock=true two_independent_raop_sessions=true");
  tx_log("qoVASKgtk DUALMONO7_MANUAL_SUPERVISOR_SELECTED: reason=manual_LR_IP_topology_must_mimic_two_app_instances; "
         "action=launch_two_isolated_single_receiver_workers");
  launch_pair(c, left, right, c.source);
}

void route_selection(const PlayCapture& c, const PlayRouteDecision& d, const ReceiverSelectionCopy& sel,
                     const std::vector<StereoPairGroup>& groups) {
  // Anything other than a selected pair plays one receiver, taken from the address and nickname
  // entries.
  if (!(sel.selection_kind == 1 && sel.pair_selected)) {
    // One receiver from the entries (an empty address lets the session
    // choose from the scan).
    start_single_session(entry_text(g_ui.ip_entry), entry_text(g_ui.nickname_entry), c);
    return;
  }
  const std::string n = std::to_string(sel.selected_pair_index);
  // The index can outlast the groups it points into; e.g. index 3 when only three groups remain
  // fails 3 >= 3, and Play is blocked.
  if (sel.selected_pair_index >= groups.size()) {
    tx_log("qoVASKgtk DUALMONO7_PLAY_BLOCKED_FOR_STALE_PAIR: reason=pair_index_invalid pair_index=" + n);
    return;
  }
  // A discovered pair cannot play the live monitor; past this check, c.source is the test tone.
  if (c.source == AudioSourceMode::PipeWireOutputMonitor) {
    tx_log("qoVASKgtk DUALMONO7_PLAY_BLOCKED_FOR_LIVE_MONITOR_PAIR: "
           "reason=live_output_monitor_pair_requires_manual_LR_or_explicit_split source=\"PipeWire Output Monitor\" "
           "single_receiver_fallback_available=true");
    return;
  }
  const StereoPairGroup& g = groups[sel.selected_pair_index];
  // These are references into groups, which is on_play_impl's copy, so they stay valid without the
  // lock.
  const AirRxDevice& left = sel.swap_left_right ? g.right.device : g.left.device;
  const AirRxDevice& right = sel.swap_left_right ? g.left.device : g.right.device;
  // Pair mode launches two workers with a test tone, one per leg, in the swapped order when swap
  // is set.
  if (d.pair_mode) {
    tx_log("qoVASKgtk DUALMONO7_DISCOVERED_PAIR_TOPOLOGY_CAPTURED: enabled=true pair_index=" + n +
           " swap=" + tf(sel.swap_left_right) + " left_device_id=" + escape_peer_text(left.device_id) +
           " right_device_id=" + escape_peer_text(right.device_id) + " left_host=" + escape_peer_text(left.host) +
           " right_host=" + escape_peer_text(right.host) +
           " container=stereo_S16_44100_each_leg content_policy=each_worker_generates_1000Hz_100s_tone "
           "one_global_source_clock=false two_independent_raop_sessions=true apple_pair_role_filtering=false "
           "production_path=DualMOON_worker_processes");
    tx_log("qoVASKgtk DUALMOON_TONETEST_WORKERS1_DISCOVERED_PAIR_SUPERVISOR_SELECTED: "
           "action=launch_two_isolated_single_receiver_workers source=testtone frequency_hz=1000 "
           "duration_seconds=100");
    launch_pair(c, left, right, AudioSourceMode::TestTone);
    return;
  }
  // Otherwise only the device that choose_group_leader picks from the group and swap gets a
  // session; the other device gets nothing.
  AirRxDevice leader;
  AirRxDevice non_leader;
  choose_group_leader(g, sel.swap_left_right, leader, non_leader);
  const auto ep = endpoint_of(leader, c.prefer_ipv6);
  tx_log("qoVASKgtk DUALMONO7_TOPOLOGY_DECISION: group_name=\"" + escape_peer_text(g.group_name) +
         "\" pair_index=" + n + " swap=" + tf(sel.swap_left_right) +
         " gid_evidence=shared_gid left_ui_device_id=" + escape_peer_text(left.device_id) +
         " right_ui_device_id=" + escape_peer_text(right.device_id) +
         " group_left_igl=" + escape_peer_text(receiver_igl_text(g.left.device)) +
         " group_right_igl=" + escape_peer_text(receiver_igl_text(g.right.device)) +
         " leader_device_id=" + escape_peer_text(leader.device_id) +
         " leader_endpoint=" + (ep ? ep->display() : std::string("none")) +
         " nonleader_device_id=" + escape_peer_text(non_leader.device_id) +
         " ap1_dual_independent_sessions_safe=false "
         "reason=HomePod_pair_uses_one_discoverable_group_leader_for_RAOP;dual_AP1_streams_fight_pair_role source=\"" +
         as_label(c.source) + "\" dual_ap1_lab=false");
  // When the leader has no endpoint, the decision has already been logged above, and Play is
  // blocked.
  if (!ep) {
    tx_log("qoVASKgtk DUALMONO7_PLAY_BLOCKED_NO_GROUP_LEADER_ENDPOINT: reason=no_preferred_endpoint_for_igl1_member "
           "single_receiver_fallback_available=true");
    return;
  }
  tx_log("qoVASKgtk DUALMONO7_TEST_TONE_LEADER_ONLY_FALLBACK: reason=PAIR_LEADER1_single_receiver_probe "
         "keep_test_tone_source=true source=\"Test Tone\"");
  tx_log("qoVASKgtk DUALMONO7_LEADER_ONLY_PROBE_BEGIN: mode=single_RAOP_session_to_igl1_group_leader "
         "full_stereo_pcm=true true_pair_stereo_requires_AirPlay2_group_session=true leader_ip=" +
         ep->ip + " leader_device_id=" + escape_peer_text(leader.device_id) + " source=\"" + as_label(c.source) +
         "\" expected=stable_leader_render_or_proof_AP2_required no_dual_AP1_session=true");
  // The keyword is empty, so the leader is addressed only by the endpoint's IP.
  start_single_session(ep->ip, "", c);
}

}  // namespace

// Passing nullptr restores play_audio_to_airrx.
void set_play_single_session_start_for_test(PlaySingleSessionStart start) { g_single_start_seam.store(start); }

void on_play_impl() {
  // Capture the window's choices into the shared state.
  sync_selected_tree_row();
  ReceiverSelectionCopy sel;
  std::vector<StereoPairGroup> groups;
  bool tone = false;
  AudioSourceMode previous = AudioSourceMode::PipeWireOutputMonitor;
  {
    // One lock gives a consistent snapshot of the selection, the groups, the tone flag and the
    // previous source.
    std::lock_guard lock(g_state.mu);
    sel = receiver_selection_copy_locked();
    groups = g_state.stereo_pair_groups;
    tone = g_state.test_tone_enabled;
    previous = g_state.source_mode;
  }
  PlayCapture c;
  c.source = tone ? AudioSourceMode::TestTone : AudioSourceMode::PipeWireOutputMonitor;
  // The profile requested in the combo is logged, and the combo is reset for MusicStreaming2000,
  // but Monitoring_60ms is what gets stored.
  const AirRxBufferProfile requested = profile_for_combo_index(combo_active_index(g_ui.profile_combo));
  c.endpoint = selected_wasapi_endpoint_selection();
  {
    // The probe flag and the schema are cleared here; further down, the probe is set from its
    // checkbox and the schema to 9.
    std::lock_guard lock(g_state.mu);
    g_state.type103_contract_probe = false;
    g_state.setup2_candidate_schema = 0;
  }
  c.tone_channels = static_cast<int>(tone_channels_for_combo_index(combo_active_index(g_ui.tone_channel_combo)));
  // The audio-file channel select is reset to 0 before the unified shell controls are captured.
  g_dualmono7_audiofile_channel_select.store(0);
  qozygtk_dualmono7_capture_unified_shell_controls();
  const LatencyProfileSpec requested_spec = latency_profile_spec(requested);
  tx_log(std::string("qoVASK_RC2A5_SOURCE_CAPTURE_ORDER: source=") + as_label(c.source) +
         " previous=" + as_label(previous) + " profile=" + requested_spec.label + " immutable=true");
  {
    // This action never plays a file: the lab flag is turned off and the audio path is emptied.
    std::lock_guard lock(g_state.mu);
    g_state.experiment30_lab = false;
    g_state.audio_path.clear();
  }
  // What the source policy would make of the request, for the log only: the
  // resolver changes no shared state, and the profile stored below is
  // Monitoring_60ms whatever it says.
  qozypro_h8_resolve_source_policy(c.source, requested, "", 0, as_label(c.source));
  // forced is true whenever the combo asked for anything other than Monitoring_60ms.
  const bool forced = requested != kProfileMonitoring60;
  tx_log(std::string("qoVASK_RC2A5_SOURCE_PROFILE_RESOLVED: source=") + as_label(c.source) +
         " requested=" + requested_spec.label + " effective=Monitoring_60ms forced=" + tf(forced) +
         " contracts=wasapi60,tone60 audiofile_gui=false exp30=false");
  // Moves the combo to its first entry. This emits the combo's changed signal, so any handler
  // connected to it runs now.
  if (requested == kProfileMusicStreaming2000 && g_ui.profile_combo != nullptr) {
    gtk_combo_box_set_active(GTK_COMBO_BOX(g_ui.profile_combo), 0);
  }

  int lane = combo_active_index(g_ui.alac_backend_combo);
  // A lane outside 0..4, including any negative index, falls back to 0; lanes 2 to 4 count as own
  // lanes below.
  if (lane < 0 || lane > 4) lane = 0;
  // A missing schema combo reads as 0. The stored schema is 9 in every case; only the requested
  // value written to the log differs.
  int schema = g_ui.setup2_schema_combo != nullptr ? combo_active_index(g_ui.setup2_schema_combo) : 0;
  {
    std::lock_guard lock(g_state.mu);
    g_state.setup2_candidate_schema = 9;
  }
  // Index 0 (auto) and any out-of-range index log the auto fallback, and the requested value is
  // then logged as 0.
  if (schema <= 0 || schema > 9) {
    tx_log(std::string("AP2_SETUP2_CANDIDATE_SCHEMA_AUTO_SOURCE_FALLBACK: requested_index=0 "
                       "requested_label=\"Auto production D fallback\" effective_index=9 "
                       "effective_label=\"D: production Type96/PT96\" source=\"") +
           as_label(c.source) +
           "\" reason=auto_uses_existing_production_type96_d_fallback_no_type103_by_default stream_type=96 "
           "rtp_payload_type=96 applies_before_play_capture=true");
    schema = 0;
  }
  // Applied before the final shared-state block, which stores the same lane in g_state again.
  apply_alac_backend_mode_env_and_state(lane, "play_capture");

  c.prefer_ipv6 = toggle_active_or(g_ui.prefer_ipv6_check, false);
  const bool t103 = toggle_active_or(g_ui.t103_probe_check, false);
  // prefer_ipv6 is an atomic and is stored outside the lock.
  g_state.prefer_ipv6.store(c.prefer_ipv6);
  {
    std::lock_guard lock(g_state.mu);
    g_state.loop_audio_file = false;
    // Of the shared settings taken from the window's checkboxes, the probe flag is the only one
    // that the final block leaves alone.
    g_state.type103_contract_probe = t103;
    g_state.rtp_payload_type = 96;
  }
  tx_log("qoAP_RTP_PAYLOAD_GUI_CAPTURED: requested=pt96_proven effective=pt96_proven stream_type=96");
  tx_log(std::string("qoVASKgtk IP_FAMILY_GUI_PLAY_CAPTURED: prefer_ipv6=") + tf(c.prefer_ipv6) +
         " ipv4_fallback=true");

  const bool own = lane >= 2 && lane <= 4;
  const LatencyProfileSpec spec = latency_profile_spec(kProfileMonitoring60);
  {
    // All playback settings are written in one locked block, so a reader holding g_state.mu sees
    // either all of them or none. The profile is Monitoring_60ms whatever was requested.
    std::lock_guard lock(g_state.mu);
    g_state.source_mode = c.source;
    g_state.buffer_profile = kProfileMonitoring60;
    g_state.stream_type = 96;
    g_state.rtp_payload_type = 96;
    g_state.alac_lane = lane;
    g_state.setup2_candidate_schema = 9;
    g_state.alac_own_lane = own;
    g_state.loop_audio_file = false;
    g_state.experiment30_lab = false;
  }
  // The level is read here, at the end. master_db goes to pair launches, and gain goes to single
  // sessions and the playback volume.
  c.master_db = master_db_snapped();
  c.gain = qozygtk_volume_gain_from_db(c.master_db);
  c.seconds = qovask_entry_uint_clamped(g_ui.duration_entry);
  // The push frame count is at least 64, whatever the profile spec holds.
  g_state.playback.set_buffer_profile(std::max<uint64_t>(spec.push_frames, 64), spec.prebuffer_frames);
  g_state.playback.set_volume(c.gain);
  tx_log("AP2_SETUP2_CANDIDATE_SCHEMA_PLAY_CAPTURED: requested=" + std::to_string(schema) +
         " effective=9 label=D: production Type96/PT96 source=" + as_label(c.source) + " type96_ok=true");
  tx_log(std::string("qoVASKgtk PLAY_UI_PROFILE_CAPTURED: requested=") + requested_spec.label +
         " effective=Monitoring_60ms source=" + as_label(c.source) +
         " stream_type=96 rtp_payload=pt96_proven frames=" + std::to_string(spec.push_frames) +
         " prebuffer=" + std::to_string(spec.prebuffer_frames) + " latency=" +
         std::to_string(setup_latency_min_frames(kProfileMonitoring60)) + "/" +
         std::to_string(setup_latency_max_frames(kProfileMonitoring60)) +
         " wasapi=" + std::to_string(spec.wasapi_capture_buffer_ms) + "ms alac=" + alac_lane_name(lane) +
         " own=" + tf(own) +
         " loop=false wire=44100/S16/2 alac352=true rtp=+352/+1 lab32=false ap2audit=false ap2aac=false");

  // Decide the route from the three switches, then start it.
  const PlayRouteDecision d = play_route_decide(toggle_active_or(g_ui.stereo_mode_check, false),
                                                g_dualmono7_unified_shell_enabled.load(),
                                                toggle_active_or(g_ui.manual_override_check, false));
  // The decision is logged before the route runs, so it appears even when the route is blocked.
  tx_log(play_route_decision_line(d, c.source));
  // Exactly one route starts per Play, and each route handles its own blocking and logging.
  switch (d.route) {
    case PlayRoute::DestinationCombos: route_destination_combos(c); break;
    case PlayRoute::ManualLr: route_manual(c); break;
    case PlayRoute::Selection: route_selection(c, d, sel, groups); break;
  }
}

}  // namespace qov
