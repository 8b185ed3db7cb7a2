/*
 * Checks three observer state machines through run_table rows and calls made by hand. The headroom
 * guard classes peak levels, the capture continuity machine classes captured packets by their
 * buffer flags and level, and the mix-format machine revalidates an endpoint's format. Small
 * helpers turn each call into a table Step. For the longer log lines they also build the expected
 * text from its fields, so each row reads as arguments plus the state and counters they should
 * produce. Rows in one table share a machine, so every counter in a row's expected summary carries
 * on from the row above.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "policy/capture_continuity.hpp"
#include "policy/headroom_guard.hpp"
#include "policy/machine_table_support.hpp"
#include "policy/mix_format_revalidation.hpp"

namespace qov {
namespace {

using test::run_table;
using test::Step;

using Head = QoZyproHeadroomGuardMachine;
// Wraps one note_peak call. line is taken by value and moved in, so a row may pass an empty string
// to mean no line.
Step<Head> peak(const char* event, double p, double rms, bool gain, std::string line, const char* summary) {
  return {event, [=](Head& m, std::string& l) { m.note_peak(p, rms, gain, l); }, std::move(line), summary};
}

// A peak of 1.0 or more is Clipping whatever the gain flag, and from 0.9 up to below 1.0 is
// NearClip. With gain applied, 0.98 counts as GainLimited while 0.97 stays NearClip. Each such
// packet bumps its counter even when the state stays and no line is written. Below 0.9 the machine
// steps from NearClip to Recovered, then to Normal, then stays silent. Levels print with six
// decimals.
TEST(HeadroomGuard, ClassTable) {
  // NaN fails every comparison, so it is classed like a quiet peak and printed as nan.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The table starts in Normal, the first row's from= state.
  run_table<Head>({
      peak("0.95 near clip", 0.95, 0.3, false,
           "qoAP_ AUDIO32_HEADROOM_GUARD_FSM: from=Normal to=NearClip peak_abs=0.950000 rms=0.300000 "
           "gain_applied=false near_clip_events=1 clip_events=0 observe_only_no_audio_mutation=true",
           "T: state=NearClip peak_abs=0.950000 rms=0.300000 near_clip_events=1 clip_events=0 gain_limited_events=0 "
           "last_transition=Normal->NearClip:peak"),
      peak("exactly 0.9 stays near clip, counted", 0.9, 0.2, false, "",
           "T: state=NearClip peak_abs=0.900000 rms=0.200000 near_clip_events=2 clip_events=0 gain_limited_events=0 "
           "last_transition=NearClip->NearClip:peak"),
      peak("0.5 recovers", 0.5, 0.1, false,
           "qoAP_ AUDIO32_HEADROOM_GUARD_FSM: from=NearClip to=Recovered peak_abs=0.500000 rms=0.100000 "
           "gain_applied=false near_clip_events=2 clip_events=0 observe_only_no_audio_mutation=true",
           "T: state=Recovered peak_abs=0.500000 rms=0.100000 near_clip_events=2 clip_events=0 "
           "gain_limited_events=0 last_transition=NearClip->Recovered:peak"),
      peak("0.5 again: normal", 0.5, 0.1, false,
           "qoAP_ AUDIO32_HEADROOM_GUARD_FSM: from=Recovered to=Normal peak_abs=0.500000 rms=0.100000 "
           "gain_applied=false near_clip_events=2 clip_events=0 observe_only_no_audio_mutation=true",
           "T: state=Normal peak_abs=0.500000 rms=0.100000 near_clip_events=2 clip_events=0 gain_limited_events=0 "
           "last_transition=Recovered->Normal:peak"),
      peak("0.5 third: no line", 0.5, 0.1, false, "",
           "T: state=Normal peak_abs=0.500000 rms=0.100000 near_clip_events=2 clip_events=0 gain_limited_events=0 "
           "last_transition=Normal->Normal:peak"),
      peak("exactly 1.0 clips", 1.0, 0.7, false,
           "qoAP_ AUDIO32_HEADROOM_GUARD_FSM: from=Normal to=Clipping peak_abs=1.000000 rms=0.700000 "
           "gain_applied=false near_clip_events=2 clip_events=1 observe_only_no_audio_mutation=true",
           "T: state=Clipping peak_abs=1.000000 rms=0.700000 near_clip_events=2 clip_events=1 gain_limited_events=0 "
           "last_transition=Normal->Clipping:peak"),
      peak("1.5 with gain is clipping, not limited", 1.5, 0.7, true, "",
           "T: state=Clipping peak_abs=1.500000 rms=0.700000 near_clip_events=2 clip_events=2 gain_limited_events=0 "
           "last_transition=Clipping->Clipping:peak"),
      peak("0.98 with gain: limited", 0.98, 0.6, true,
           "qoAP_ AUDIO32_HEADROOM_GUARD_FSM: from=Clipping to=GainLimited peak_abs=0.980000 rms=0.600000 "
           "gain_applied=true near_clip_events=2 clip_events=2 observe_only_no_audio_mutation=true",
           "T: state=GainLimited peak_abs=0.980000 rms=0.600000 near_clip_events=2 clip_events=2 "
           "gain_limited_events=1 last_transition=Clipping->GainLimited:peak"),
      peak("0.98 without gain: near clip", 0.98, 0.6, false,
           "qoAP_ AUDIO32_HEADROOM_GUARD_FSM: from=GainLimited to=NearClip peak_abs=0.980000 rms=0.600000 "
           "gain_applied=false near_clip_events=3 clip_events=2 observe_only_no_audio_mutation=true",
           "T: state=NearClip peak_abs=0.980000 rms=0.600000 near_clip_events=3 clip_events=2 gain_limited_events=1 "
           "last_transition=GainLimited->NearClip:peak"),
      peak("0.97 with gain: near clip", 0.97, 0.6, true, "",
           "T: state=NearClip peak_abs=0.970000 rms=0.600000 near_clip_events=4 clip_events=2 gain_limited_events=1 "
           "last_transition=NearClip->NearClip:peak"),
      peak("NaN is below every threshold", nan, 0.0, true,
           "qoAP_ AUDIO32_HEADROOM_GUARD_FSM: from=NearClip to=Recovered peak_abs=nan rms=0.000000 "
           "gain_applied=true near_clip_events=4 clip_events=2 observe_only_no_audio_mutation=true",
           "T: state=Recovered peak_abs=nan rms=0.000000 near_clip_events=4 clip_events=2 gain_limited_events=1 "
           "last_transition=NearClip->Recovered:peak"),
  });
}

using Cont = QoZyproWasapiLoopbackContinuityMachine;
// Builds the line a note_packet call should write. rms and flags are passed already formatted,
// flags as the hex digits that follow 0x.
std::string cont_line(const char* from, const char* to, uint32_t frames, const char* rms, const char* flags,
                      bool silent, bool disc, bool ts, bool zero, bool weak, uint32_t streak, uint64_t packets) {
  // Prints each flag as true or false.
  auto tf = [](bool b) { return std::string(b ? "true" : "false"); };
  return std::string("qoAP_ AUDIO32_WASAPI_CONTINUITY_FSM: from=") + from + " to=" + to +
         " frames=" + std::to_string(frames) + " rms=" + rms + " flags=0x" + flags + " audclnt_silent=" + tf(silent) +
         " data_discontinuity=" + tf(disc) + " timestamp_error=" + tf(ts) + " zero_rms=" + tf(zero) +
         " weak_input_not_silence=" + tf(weak) + " silence_requires_audclnt_silent_or_zero_rms=true silent_streak=" +
         std::to_string(streak) + " packets=" + std::to_string(packets) + " digest_throttled=true";
}
// Wraps one note_packet call: frames, buffer flags, rms, then the endpoint-changed and recovered
// notes.
Step<Cont> packet(const char* event, uint32_t frames, uint32_t flags, double rms, bool endpoint, bool recovered,
                  std::string line, const char* summary) {
  return {event, [=](Cont& m, std::string& l) { m.note_packet(frames, flags, rms, endpoint, recovered, l); },
          std::move(line), summary};
}

// The rows read the flag bits as 0x1 data discontinuity, 0x2 silent and 0x4 timestamp error, with
// 0x8 ignored (10 is silent only). A discontinuity outranks the others, counts only itself and
// logs even when the state stays. A timestamp error alone is counted and keeps the silent streak.
// Silence needs the silent bit or zero_rms, which 1e-9 still is. An rms of 5e-5 is weak input, not
// silence, and ends the streak. Empty packets count in packets but never as silent.
TEST(CaptureContinuity, PacketTable) {
  // The table starts in FramesArriving. After a discontinuity, signal passes through Recovered
  // before FramesArriving, but after CaptureRestartNeeded it goes straight to FramesArriving. The
  // endpoint note logs each time, even in the same state. request_restart always logs and sets
  // last_error, which later rows keep.
  run_table<Cont>({
      packet("signal", 352, 0, 0.2, false, false, "",
             "T: state=FramesArriving packets=1 silent_packets=0 discontinuities=0 timestamp_errors=0 silent_streak=0 "
             "last_transition=FramesArriving->FramesArriving:packet"),
      packet("discontinuity and timestamp error: only the discontinuity counts", 352, 5, 0.2, false, false,
             cont_line("FramesArriving", "DiscontinuityObserved", 352, "0.200000", "5", false, true, true, false,
                       false, 0, 2),
             "T: state=DiscontinuityObserved packets=2 silent_packets=0 discontinuities=1 timestamp_errors=0 "
             "silent_streak=0 last_transition=FramesArriving->DiscontinuityObserved:packet"),
      packet("flags 7 print as 7, still a discontinuity", 352, 7, 0.2, false, false,
             cont_line("DiscontinuityObserved", "DiscontinuityObserved", 352, "0.200000", "7", true, true, true, false,
                       false, 0, 3),
             "T: state=DiscontinuityObserved packets=3 silent_packets=0 discontinuities=2 timestamp_errors=0 "
             "silent_streak=0 last_transition=DiscontinuityObserved->DiscontinuityObserved:packet"),
      packet("signal after a discontinuity recovers", 352, 0, 0.2, false, false,
             cont_line("DiscontinuityObserved", "Recovered", 352, "0.200000", "0", false, false, false, false, false,
                       0, 4),
             "T: state=Recovered packets=4 silent_packets=0 discontinuities=2 timestamp_errors=0 silent_streak=0 "
             "last_transition=DiscontinuityObserved->Recovered:packet"),
      packet("then frames arriving", 352, 0, 0.2, false, false,
             cont_line("Recovered", "FramesArriving", 352, "0.200000", "0", false, false, false, false, false, 0, 5),
             "T: state=FramesArriving packets=5 silent_packets=0 discontinuities=2 timestamp_errors=0 silent_streak=0 "
             "last_transition=Recovered->FramesArriving:packet"),
      packet("then no line", 352, 0, 0.2, false, false, "",
             "T: state=FramesArriving packets=6 silent_packets=0 discontinuities=2 timestamp_errors=0 silent_streak=0 "
             "last_transition=FramesArriving->FramesArriving:packet"),
      packet("silent flag", 352, 2, 0.2, false, false,
             cont_line("FramesArriving", "SilentButAlive", 352, "0.200000", "2", true, false, false, false, false, 1,
                       7),
             "T: state=SilentButAlive packets=7 silent_packets=1 discontinuities=2 timestamp_errors=0 silent_streak=1 "
             "last_transition=FramesArriving->SilentButAlive:packet"),
      packet("rms exactly 1e-9 is silent, and written again", 352, 0, 1e-9, false, false,
             cont_line("SilentButAlive", "SilentButAlive", 352, "0.000000", "0", false, false, false, true, false, 2,
                       8),
             "T: state=SilentButAlive packets=8 silent_packets=2 discontinuities=2 timestamp_errors=0 silent_streak=2 "
             "last_transition=SilentButAlive->SilentButAlive:packet"),
      packet("timestamp error keeps the streak", 352, 4, 0.0, false, false,
             cont_line("SilentButAlive", "TimestampErrorObserved", 352, "0.000000", "4", false, false, true, true,
                       false, 2, 9),
             "T: state=TimestampErrorObserved packets=9 silent_packets=2 discontinuities=2 timestamp_errors=1 "
             "silent_streak=2 last_transition=SilentButAlive->TimestampErrorObserved:packet"),
      packet("a faint signal is not silence", 352, 0, 5e-5, false, false,
             cont_line("TimestampErrorObserved", "Recovered", 352, "0.000050", "0", false, false, false, false, true,
                       0, 10),
             "T: state=Recovered packets=10 silent_packets=2 discontinuities=2 timestamp_errors=1 silent_streak=0 "
             "last_transition=TimestampErrorObserved->Recovered:packet"),
      packet("endpoint maybe changed", 352, 0, 0.2, true, false,
             cont_line("Recovered", "EndpointMaybeChanged", 352, "0.200000", "0", false, false, false, false, false,
                       0, 11),
             "T: state=EndpointMaybeChanged packets=11 silent_packets=2 discontinuities=2 timestamp_errors=1 "
             "silent_streak=0 last_transition=Recovered->EndpointMaybeChanged:packet"),
      packet("endpoint note again: written", 0, 0, 0.0, true, false,
             cont_line("EndpointMaybeChanged", "EndpointMaybeChanged", 0, "0.000000", "0", false, false, false, true,
                       false, 0, 12),
             "T: state=EndpointMaybeChanged packets=12 silent_packets=2 discontinuities=2 timestamp_errors=1 "
             "silent_streak=0 last_transition=EndpointMaybeChanged->EndpointMaybeChanged:packet"),
      packet("recovered note", 352, 0, 0.2, false, true,
             cont_line("EndpointMaybeChanged", "Recovered", 352, "0.200000", "0", false, false, false, false, false, 0,
                       13),
             "T: state=Recovered packets=13 silent_packets=2 discontinuities=2 timestamp_errors=1 silent_streak=0 "
             "last_transition=EndpointMaybeChanged->Recovered:packet"),
      packet("empty packet with no streak: nothing", 0, 0, 0.0, false, false, "",
             "T: state=Recovered packets=14 silent_packets=2 discontinuities=2 timestamp_errors=1 silent_streak=0 "
             "last_transition=Recovered->Recovered:packet"),
      {"restart", [](Cont& m, std::string& l) { m.request_restart("stall", l); },
       "qoAP_ AUDIO32_WASAPI_CONTINUITY_FSM: from=Recovered to=CaptureRestartNeeded why=\"stall\"",
       "T: state=CaptureRestartNeeded packets=14 silent_packets=2 discontinuities=2 timestamp_errors=1 "
       "silent_streak=0 last_transition=Recovered->CaptureRestartNeeded:stall last_error=stall"},
      {"restart again", [](Cont& m, std::string& l) { m.request_restart("stall 2", l); },
       "qoAP_ AUDIO32_WASAPI_CONTINUITY_FSM: from=CaptureRestartNeeded to=CaptureRestartNeeded why=\"stall 2\"",
       "T: state=CaptureRestartNeeded packets=14 silent_packets=2 discontinuities=2 timestamp_errors=1 "
       "silent_streak=0 last_transition=CaptureRestartNeeded->CaptureRestartNeeded:stall 2 last_error=stall 2"},
      packet("empty packet stays in restart", 0, 0, 0.0, false, false, "",
             "T: state=CaptureRestartNeeded packets=15 silent_packets=2 discontinuities=2 timestamp_errors=1 "
             "silent_streak=0 last_transition=CaptureRestartNeeded->CaptureRestartNeeded:packet last_error=stall 2"),
      packet("signal goes straight to frames arriving", 352, 0, 0.2, false, false,
             cont_line("CaptureRestartNeeded", "FramesArriving", 352, "0.200000", "0", false, false, false, false,
                       false, 0, 16),
             "T: state=FramesArriving packets=16 silent_packets=2 discontinuities=2 timestamp_errors=1 "
             "silent_streak=0 last_transition=CaptureRestartNeeded->FramesArriving:packet last_error=stall 2"),
      packet("flags 10: silent bit, hex digit", 352, 10, 0.2, false, false,
             cont_line("FramesArriving", "SilentButAlive", 352, "0.200000", "a", true, false, false, false, false, 1,
                       17),
             "T: state=SilentButAlive packets=17 silent_packets=3 discontinuities=2 timestamp_errors=1 "
             "silent_streak=1 last_transition=FramesArriving->SilentButAlive:packet last_error=stall 2"),
  });
}

// 200 silent packets set a streak of 200, and an empty packet then only repeats the SilentButAlive
// line. A zero-rms packet makes the streak 201 and a timestamp-error packet keeps it. The next
// empty packet then moves to CaptureRestartNeeded, so a streak of 201 triggers a restart and 200
// does not.
TEST(CaptureContinuity, LongSilenceAsksForRestart) {
  Cont m;
  m.reset("t");
  std::string log;
  // Flags 2 with zero rms make every packet silent, so packets and the streak both reach 200.
  for (int i = 0; i < 200; ++i) m.note_packet(352, 2, 0.0, false, false, log);
  log.clear();
  // An empty packet neither adds to nor ends the streak, but with a streak pending it writes a
  // line.
  m.note_packet(0, 0, 0.0, false, false, log);
  // A streak of exactly 200 is not enough to ask for a restart.
  EXPECT_EQ(m.state(), Cont::State::SilentButAlive);
  EXPECT_EQ(log, cont_line("SilentButAlive", "SilentButAlive", 0, "0.000000", "0", false, false, false, true, false,
                           200, 201) +
                     "\n");
  m.note_packet(352, 0, 0.0, false, false, log);  // the 201st silent packet
  // Timestamp errors keep the streak alive as well.
  m.note_packet(352, 4, 0.0, false, false, log);
  log.clear();
  // The two packets above bring the count to 203. This empty one is packet 204 and triggers the
  // restart from TimestampErrorObserved.
  m.note_packet(0, 0, 0.0, false, false, log);
  EXPECT_EQ(m.state(), Cont::State::CaptureRestartNeeded);
  EXPECT_EQ(log, cont_line("TimestampErrorObserved", "CaptureRestartNeeded", 0, "0.000000", "0", false, false, false,
                           true, false, 201, 204) +
                     "\n");
  // No last_error appears, because this restart came from the streak, not from request_restart.
  EXPECT_EQ(m.one_line("T"),
            "T: state=CaptureRestartNeeded packets=204 silent_packets=201 discontinuities=0 timestamp_errors=1 "
            "silent_streak=201 last_transition=TimestampErrorObserved->CaptureRestartNeeded:packet");
}

using Mix = QoZyproEndpointMixFormatRevalidationMachine;
// The endpoint appears only as a hash. std::hash values are fixed only within one program run, so
// the expected text must be computed in the same process, not written out as a number.
std::string mix_line(const char* from, const char* to, const char* id, uint32_t rate, uint16_t ch, uint16_t bits,
                     bool changed, uint64_t n) {
  // The hash is the standard library's, computed here independently.
  return std::string("qoAP_ AUDIO32_ENDPOINT_MIX_FORMAT_REVALIDATION_FSM: from=") + from + " to=" + to +
         " endpoint_hash=" + std::to_string(std::hash<std::string>{}(id)) + " sample_rate=" + std::to_string(rate) +
         " channels=" + std::to_string(ch) + " bits=" + std::to_string(bits) +
         " changed=" + (changed ? "true" : "false") + " revalidations=" + std::to_string(n);
}
// Wraps one note_mix_format call. id points at a literal, so the copied pointer stays valid for
// the table's run.
Step<Mix> mix(const char* event, const char* id, uint32_t rate, uint16_t ch, uint16_t bits, std::string line,
              const char* summary) {
  return {event, [=](Mix& m, std::string& l) { m.note_mix_format(id, rate, ch, bits, l); }, std::move(line), summary};
}

// Every note writes a line and adds one revalidation, whether or not anything changed. The first
// report is InitialValidated, and later ones are RevalidatedSame or RevalidatedChanged. They are
// compared against the stored endpoint and format, so a new endpoint with an equal format still
// counts as changed. fail moves to RevalidationFault but keeps the stored format, so the next
// matching report counts as same while last_error stays.
TEST(MixFormatRevalidation, RevalidationTable) {
  run_table<Mix>({
      mix("first report", "alsa_output.pci.monitor", 48000, 2, 32,
          mix_line("Unknown", "InitialValidated", "alsa_output.pci.monitor", 48000, 2, 32, false, 1),
          "T: state=InitialValidated sample_rate=48000 channels=2 bits=32 revalidations=1 "
          "last_transition=Unknown->InitialValidated:mix_format"),
      mix("same again", "alsa_output.pci.monitor", 48000, 2, 32,
          mix_line("InitialValidated", "RevalidatedSame", "alsa_output.pci.monitor", 48000, 2, 32, false, 2),
          "T: state=RevalidatedSame sample_rate=48000 channels=2 bits=32 revalidations=2 "
          "last_transition=InitialValidated->RevalidatedSame:mix_format"),
      mix("bits differ", "alsa_output.pci.monitor", 48000, 2, 16,
          mix_line("RevalidatedSame", "RevalidatedChanged", "alsa_output.pci.monitor", 48000, 2, 16, true, 3),
          "T: state=RevalidatedChanged sample_rate=48000 channels=2 bits=16 revalidations=3 "
          "last_transition=RevalidatedSame->RevalidatedChanged:mix_format"),
      {"fail", [](Mix& m, std::string& l) { m.fail("format query failed", l); },
       "qoAP_ AUDIO32_ENDPOINT_MIX_FORMAT_REVALIDATION_FAULT: from=RevalidatedChanged detail=\"format query failed\"",
       "T: state=RevalidationFault sample_rate=48000 channels=2 bits=16 revalidations=3 "
       "last_transition=RevalidatedChanged->RevalidationFault:format query failed last_error=format query failed"},
      mix("after a fault the stored format still counts", "alsa_output.pci.monitor", 48000, 2, 16,
          mix_line("RevalidationFault", "RevalidatedSame", "alsa_output.pci.monitor", 48000, 2, 16, false, 4),
          "T: state=RevalidatedSame sample_rate=48000 channels=2 bits=16 revalidations=4 "
          "last_transition=RevalidationFault->RevalidatedSame:mix_format last_error=format query failed"),
      mix("another endpoint, same format", "usb.monitor", 48000, 2, 16,
          mix_line("RevalidatedSame", "RevalidatedChanged", "usb.monitor", 48000, 2, 16, true, 5),
          "T: state=RevalidatedChanged sample_rate=48000 channels=2 bits=16 revalidations=5 "
          "last_transition=RevalidatedSame->RevalidatedChanged:mix_format last_error=format query failed"),
  });
  // On a fresh machine after reset, the summary is all zero and the first report is again
  // InitialValidated with revalidations=1.
  Mix m;
  m.reset("r");
  EXPECT_EQ(m.one_line("T"), "T: state=Unknown sample_rate=0 channels=0 bits=0 revalidations=0 last_transition=reset:r");
  std::string log;
  m.note_mix_format("usb.monitor", 44100, 2, 16, log);
  EXPECT_EQ(log, mix_line("Unknown", "InitialValidated", "usb.monitor", 44100, 2, 16, false, 1) + "\n");
  // The raw endpoint id must not reach the log, only its hash.
  EXPECT_EQ(log.find("usb.monitor"), std::string::npos);
}

}  // namespace
}  // namespace qov
