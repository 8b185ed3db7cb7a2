// The audio-file pump: the file source machine around the paced file router.
#include "core/log_sink.hpp"
#include "playback/source_pumps.hpp"
#include "sources/file_source_router.hpp"
#include "sources/file_source_session.hpp"
#include "state/shared_state.hpp"

namespace qov {

void run_audio_file_pump(PlaybackSession& ps, SessionCycle& cycle) {
  const SessionSettings& s = ps.s;
  PcmReservoir& reservoir = *cycle.reservoir;
  file_source_fsm_log_begin(ps.file_source_machine);
  tx_log("qoVASKgtk PUMP_BEGIN source=file paced=true source_block_frames=" +
         std::to_string(cycle.source_block_frames) + " bridge_egress_frames=" + std::to_string(cycle.packet_frames) +
         " rtp_packet_frames=" + std::to_string(cycle.packet_frames) +
         " requested_prebuffer_frames=" + std::to_string(cycle.requested_prebuffer_frames) +
         " effective_prebuffer_frames=" + std::to_string(cycle.effective_prebuffer_frames) +
         " brenk_parity=no_bulk_ingest_no_early_producer_done "
         "single_global_master_graph_governs_ddr_and_rtp_timestamp_delta_352=true "
         "no_second_global_master_clock_graph=true live_latency_governor=true");
  if (s.buffered_stream) {
    // The bridge thread runs the buffered file pump of a type-103 stream.
    tx_log(
        "qoT103 SOURCE_THREAD_OWNED_BY_TYPE103_PIPELINE: main thread will not feed live reservoir; pump thread "
        "feeds StreamHandle end-stage SPSC directly.");
    return;
  }
  tx_log(
      "qoAP_ WIP016E_FILE_SOURCE_ROUTE: route=MediaFoundation_SourceReader_block_pump_if_supported "
      "fallback=legacy_only_when_disabled base=WIP016B no_full_predecode_before_RECORD=true");
  // The router resumes a recovery cycle where the last one left the file and
  // keeps the position current for the next one. It sets producer_done when
  // the feed ends, however it ends.
  const FileSourcePumpResult result = paced_file_source_to_reservoir(
      s.audio_file_path, reservoir, g_state.playback, cycle.source_block_frames, cycle.effective_prebuffer_frames,
      cycle.flags.capture_stop, ps.file_resume_frame.load(), &ps.file_resume_frame, s.loop_audio_file);
  file_source_fsm_log_end(ps.file_source_machine, result, reservoir);
}

}  // namespace qov
