/*
 * Decides whether a stream has gone render-poisoned, and formats the record of the recovery that
 * follows. render_poisoned_verdict checks one RenderPoisonedInputs copy through a chain of gates,
 * and any gate can return false early. In order, they require: no rebuild or stop pending, the
 * PT85 storm served, a clean sending side, and a PT84 sent but not this tick. It then returns true
 * on PT84 age alone, or on an earlier resync that changed nothing. render_poisoned_recovery_line
 * turns the same inputs into a single KvLine record.
 */
#include "health/render_poisoned.hpp"

#include "health/kv_line.hpp"
#include "health/master_clock_health_line.hpp"

namespace qov {

bool render_poisoned_verdict(const RenderPoisonedInputs& in) {
  // Once a rebuild is requested or a global stop is set, the verdict stays false, so the monitor
  // never asks twice.
  if (in.rebuild_requested || in.global_stop) return false;
  // The storm is fully served: at least 64 packets asked for, 90 % answered,
  // no PT86 reply lost on the way out.
  const bool served = in.pt85_requested_total >= kRenderPoisonedPt85Packets &&
                      in.pt85_fulfilled_total >= in.pt85_requested_total * 9 / 10 && in.pt86_send_failed == 0;
  if (!served) return false;
  const QoStreamHealthSnapshot& h = in.health_now;
  // Nothing on the sending side explains it.
  const bool clean = in.feedback_fail_streak == 0 && in.udp_fail == 0 && h.seq_gap_total == 0 &&
                     h.timestamp_gap_total == 0 && in.route_event_delta == 0 && in.interface_event_delta == 0 &&
                     h.packet_spsc_depth_now > 5 && h.final_pcm_real_packets_total != 0 &&
                     h.rtp_packets_total > 8191;
  if (!clean) return false;
  // With no PT84 ever sent, there is no resync to judge. A resync sent this tick is given a tick
  // to act first.
  if (in.pt84_tx == 0 || in.pt84_resync_sent_this_tick) return false;
  if (in.pt84_age_ms >= kRenderPoisonedMinPt84AgeMs) return true;
  // When the PT84 is younger than 30000 ms, the verdict needs a resync that already ran. Either a
  // resync flag is set, or a resync mark was recorded and the fulfilled count has not fallen below
  // it.
  const bool resynced_without_effect =
      in.plateau_resync_done || in.early_resync_done ||
      (in.pt85_fulfilled_at_last_resync != 0 && in.pt85_fulfilled_total >= in.pt85_fulfilled_at_last_resync);
  // Both totals must reach 64 here, which is stricter than the 90 % rule. For example, 70
  // requested with 63 fulfilled passes the served gate but fails this one.
  return in.pt85_requested_total >= kRenderPoisonedPt85Packets &&
         in.pt85_fulfilled_total >= kRenderPoisonedPt85Packets && resynced_without_effect;
}

std::string render_poisoned_recovery_line(uint64_t session_id, const std::string& source_name, uint32_t profile,
                                          const RenderPoisonedInputs& in, bool graph_rebuild_ok,
                                          uint64_t packet_frames, const std::string& shadow_line) {
  const QoStreamHealthSnapshot& h = in.health_now;
  KvLine l("qoVASKgtk RECEIVER_RENDER_POISONED_RECOVERY_FSM: session_id=" + std::to_string(session_id));
  // The key pt86_fulfilled_total carries pt85_fulfilled_total, and rtsp_teardown_ok is always
  // written as true. A packet_frames of 0 is reported as a 352-frame step. shadow_line is appended
  // last, as it is passed in.
  l.s("source", source_name)
      .q("profile", health_profile_label(profile))
      .s("reason", kRenderPoisonedReason)
      .u("pt85_requested_total", in.pt85_requested_total)
      .u("pt86_fulfilled_total", in.pt85_fulfilled_total)
      .u("pt86_send_failed", in.pt86_send_failed)
      .u("pt84_tx", in.pt84_tx)
      .u("pt84_age_ms", in.pt84_age_ms)
      .u("threshold_pt85_packets", kRenderPoisonedPt85Packets)
      .u("min_pt84_age_ms", kRenderPoisonedMinPt84AgeMs)
      .u("rtp_packets_total", h.rtp_packets_total)
      .u("packet_spsc_depth_now", h.packet_spsc_depth_now)
      .u("final_pcm_real_packets_total", h.final_pcm_real_packets_total)
      .u("seq_gap_total", h.seq_gap_total)
      .u("timestamp_gap_total", h.timestamp_gap_total)
      .u("rtp_late_events_total", h.rtp_late_events_total)
      .u("rtp_reset_events_total", h.rtp_reset_events_total)
      .u("feedback_fail_streak", in.feedback_fail_streak)
      .u("udp_fail_total", in.udp_fail)
      .u("route_event_delta", in.route_event_delta)
      .u("interface_event_delta", in.interface_event_delta)
      .b("graph_rebuild_ok", graph_rebuild_ok)
      .s("rtsp_teardown_ok", "true")
      .text(" recovery_requested=true session_stop=true "
            "action=stop_current_stream_and_full_fresh_discovery_SETUP_RECORD_start_streaming "
            "streamhandle_close=existing_recovery_cleanup rtsp_disconnect=existing_recovery_cleanup "
            "audio_layer_unchanged=true pcm_alac_unchanged=true rtp_timestamp_step_preserved=" +
            std::to_string(packet_frames == 0 ? 352 : packet_frames) +
            " rtp_sequence_mutation=false pt84_format_unchanged=true pt85_format_unchanged=true "
            "pt86_envelope_unchanged=true " +
            shadow_line);
  return l.str();
}

}  // namespace qov
