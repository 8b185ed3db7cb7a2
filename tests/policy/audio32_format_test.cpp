/*
 * Checks four audio policy state machines by driving them through scripted calls and comparing the
 * log text each call appends and the one-line summary afterwards. Most tests give run_table a list
 * of steps. Each step holds an event name, a call on the machine, the log line it should write
 * (empty when it must write nothing) and the summary expected after it. The other tests drive a
 * machine by hand after reset. Rows in a table run in order on one machine, so each row's counters
 * and states carry on from the row above. Note calls log on a state change or when a frame digest
 * is due, while fail and drain calls log even when the state stays.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "policy/audio_core_format.hpp"
#include "policy/capacity_governor.hpp"
#include "policy/machine_table_support.hpp"
#include "policy/precision_domain.hpp"
#include "policy/resampler.hpp"

namespace qov {
namespace {

using test::run_table;
using test::Step;

using Fmt = QoZyproAudioCoreFormatMachine;

// The format rows move the machine forward and log only on a change. A repeated source, or equal
// rates, keep the state and write nothing. A quantize call passes through BoundaryS16Quantizing
// and settles in AirPlay44100Ready. It logs the first packet, and after that only when the running
// total reaches 44100 (352 + 352 + 43396 = 44100). The 48000-to-44100 resampling row leaves the
// stored source_rate at 44100, so resampling does not overwrite the source format.
TEST(AudioCoreFormat, StageTable) {
  // In FormatFault, fail still writes a FAULT line, but float and resampling notes stay in the
  // fault without a line. A quantize call returns to AirPlay44100Ready without adding its 352
  // frames to boundary_frames. A source with zero rate or zero channels reaches FormatFault
  // through an ordinary FSM line and sets last_error to invalid_source_format, but zero bits pass.
  // The bad format is still stored. last_error and boundary_frames both survive the way back to
  // SourceNativeDetected.
  run_table<Fmt>({
      {"source 44100/2/16", [](Fmt& m, std::string& l) { m.note_source(44100, 2, 16, l); },
       "qoAP_ AUDIO32_CORE_FORMAT_FSM: from=Unknown to=SourceNativeDetected source_rate=44100 source_channels=2 "
       "source_bits=16 internal_capacity_max_rate=768000 internal_bits=32",
       "T: state=SourceNativeDetected source_rate=44100 source_channels=2 source_bits=16 boundary_frames=0 "
       "last_transition=Unknown->SourceNativeDetected:source_native"},
      {"same source again", [](Fmt& m, std::string& l) { m.note_source(44100, 2, 16, l); }, "",
       "T: state=SourceNativeDetected source_rate=44100 source_channels=2 source_bits=16 boundary_frames=0 "
       "last_transition=SourceNativeDetected->SourceNativeDetected:source_native"},
      {"internal float", [](Fmt& m, std::string& l) { m.note_internal32f(l); },
       "qoAP_ AUDIO32_CORE_FORMAT_FSM: from=SourceNativeDetected to=Internal32FActive precision=float32 "
       "stereo_processing=true",
       "T: state=Internal32FActive source_rate=44100 source_channels=2 source_bits=16 boundary_frames=0 "
       "last_transition=SourceNativeDetected->Internal32FActive:internal32f"},
      {"equal rates", [](Fmt& m, std::string& l) { m.note_resampling(44100, 44100, l); }, "",
       "T: state=Internal32FActive source_rate=44100 source_channels=2 source_bits=16 boundary_frames=0 "
       "last_transition=Internal32FActive->Internal32FActive:resample"},
      {"48000 to 44100", [](Fmt& m, std::string& l) { m.note_resampling(48000, 44100, l); },
       "qoAP_ AUDIO32_CORE_FORMAT_FSM: from=Internal32FActive to=ResamplingToAirPlay44100 source_rate=48000 "
       "dst_rate=44100 airplay_wire_contract_preserved=true",
       "T: state=ResamplingToAirPlay44100 source_rate=44100 source_channels=2 source_bits=16 boundary_frames=0 "
       "last_transition=Internal32FActive->ResamplingToAirPlay44100:resample"},
      {"first packet", [](Fmt& m, std::string& l) { m.note_boundary_quantize(44100, 16, 352, l); },
       "qoAP_ AUDIO32_CORE_FORMAT_FSM: from=ResamplingToAirPlay44100 to=BoundaryS16Quantizing wire_rate=44100 "
       "wire_bits=16 frames=352 boundary_frames_total=352 airplay_boundary_preserved=true digest_throttled=true",
       "T: state=AirPlay44100Ready source_rate=44100 source_channels=2 source_bits=16 boundary_frames=352 "
       "last_transition=BoundaryS16Quantizing->AirPlay44100Ready:packet_ready"},
      {"second packet: inside the digest", [](Fmt& m, std::string& l) { m.note_boundary_quantize(44100, 16, 352, l); },
       "",
       "T: state=AirPlay44100Ready source_rate=44100 source_channels=2 source_bits=16 boundary_frames=704 "
       "last_transition=BoundaryS16Quantizing->AirPlay44100Ready:packet_ready"},
      {"a second of frames reached", [](Fmt& m, std::string& l) { m.note_boundary_quantize(44100, 16, 43396, l); },
       "qoAP_ AUDIO32_CORE_FORMAT_FSM: from=AirPlay44100Ready to=BoundaryS16Quantizing wire_rate=44100 wire_bits=16 "
       "frames=43396 boundary_frames_total=44100 airplay_boundary_preserved=true digest_throttled=true",
       "T: state=AirPlay44100Ready source_rate=44100 source_channels=2 source_bits=16 boundary_frames=44100 "
       "last_transition=BoundaryS16Quantizing->AirPlay44100Ready:packet_ready"},
      {"fail", [](Fmt& m, std::string& l) { m.fail("device lost", l); },
       "qoAP_ AUDIO32_CORE_FORMAT_FSM_FAULT: from=AirPlay44100Ready detail=\"device lost\"",
       "T: state=FormatFault source_rate=44100 source_channels=2 source_bits=16 boundary_frames=44100 "
       "last_transition=AirPlay44100Ready->FormatFault:device lost last_error=device lost"},
      {"fail again", [](Fmt& m, std::string& l) { m.fail("again", l); },
       "qoAP_ AUDIO32_CORE_FORMAT_FSM_FAULT: from=FormatFault detail=\"again\"",
       "T: state=FormatFault source_rate=44100 source_channels=2 source_bits=16 boundary_frames=44100 "
       "last_transition=FormatFault->FormatFault:again last_error=again"},
      {"float in fault", [](Fmt& m, std::string& l) { m.note_internal32f(l); }, "",
       "T: state=FormatFault source_rate=44100 source_channels=2 source_bits=16 boundary_frames=44100 "
       "last_transition=FormatFault->FormatFault:internal32f last_error=again"},
      {"resample in fault", [](Fmt& m, std::string& l) { m.note_resampling(48000, 44100, l); }, "",
       "T: state=FormatFault source_rate=44100 source_channels=2 source_bits=16 boundary_frames=44100 "
       "last_transition=FormatFault->FormatFault:resample last_error=again"},
      {"packet in fault: ready, not counted", [](Fmt& m, std::string& l) { m.note_boundary_quantize(44100, 16, 352, l); },
       "",
       "T: state=AirPlay44100Ready source_rate=44100 source_channels=2 source_bits=16 boundary_frames=44100 "
       "last_transition=FormatFault->AirPlay44100Ready:packet_ready last_error=again"},
      {"zero rate", [](Fmt& m, std::string& l) { m.note_source(0, 2, 16, l); },
       "qoAP_ AUDIO32_CORE_FORMAT_FSM: from=AirPlay44100Ready to=FormatFault source_rate=0 source_channels=2 "
       "source_bits=16 internal_capacity_max_rate=768000 internal_bits=32",
       "T: state=FormatFault source_rate=0 source_channels=2 source_bits=16 boundary_frames=44100 "
       "last_transition=AirPlay44100Ready->FormatFault:source_native last_error=invalid_source_format"},
      {"zero rate again", [](Fmt& m, std::string& l) { m.note_source(0, 2, 16, l); }, "",
       "T: state=FormatFault source_rate=0 source_channels=2 source_bits=16 boundary_frames=44100 "
       "last_transition=FormatFault->FormatFault:source_native last_error=invalid_source_format"},
      {"zero channels", [](Fmt& m, std::string& l) { m.note_source(48000, 0, 24, l); }, "",
       "T: state=FormatFault source_rate=48000 source_channels=0 source_bits=24 boundary_frames=44100 "
       "last_transition=FormatFault->FormatFault:source_native last_error=invalid_source_format"},
      {"zero bits are valid", [](Fmt& m, std::string& l) { m.note_source(48000, 2, 0, l); },
       "qoAP_ AUDIO32_CORE_FORMAT_FSM: from=FormatFault to=SourceNativeDetected source_rate=48000 source_channels=2 "
       "source_bits=0 internal_capacity_max_rate=768000 internal_bits=32",
       "T: state=SourceNativeDetected source_rate=48000 source_channels=2 source_bits=0 boundary_frames=44100 "
       "last_transition=FormatFault->SourceNativeDetected:source_native last_error=invalid_source_format"},
  });
}

TEST(AudioCoreFormat, ResetAndFirstPacketsAfterASource) {
  Fmt m;
  m.reset("playback_worker_start");
  // Unknown has the numeric value 0, and the summary names the reset reason as the last
  // transition.
  EXPECT_EQ(static_cast<uint32_t>(m.state()), 0u);
  EXPECT_EQ(m.one_line("T"),
            "T: state=Unknown source_rate=0 source_channels=0 source_bits=0 boundary_frames=0 "
            "last_transition=reset:playback_worker_start");
  std::string log;
  // No note_internal32f or note_resampling comes between the source and the packets, yet the
  // machine still reaches AirPlay44100Ready.
  m.note_source(44100, 2, 16, log);
  m.note_boundary_quantize(44100, 16, 352, log);
  m.note_boundary_quantize(44100, 16, 352, log);
  // 352 + 352 frames from the two packets above.
  EXPECT_EQ(m.boundary_frames(), 704u);
  EXPECT_EQ(m.state(), Fmt::State::AirPlay44100Ready);
  // last_transition records the final hop inside the quantize call, not the source note.
  EXPECT_EQ(m.last_transition(), "BoundaryS16Quantizing->AirPlay44100Ready:packet_ready");
  // A whole second of 352-frame packets writes one digest line after the first.
  std::string digest;
  // The total runs 704 + 352k. The 124th pass takes it from 44000 to 44352, past 44100, and writes
  // the only digest line. The 125th pass ends at 44704 with no second line.
  for (int i = 0; i < 125; ++i) m.note_boundary_quantize(44100, 16, 352, digest);
  EXPECT_EQ(std::count(digest.begin(), digest.end(), '\n'), 1);
  EXPECT_NE(digest.find("boundary_frames_total=44352 "), std::string::npos);
}

// Any thread may note: every packet of four threads is counted, and no
// caller ever sees the quantizing stage between two calls.
TEST(AudioCoreFormat, ConcurrentPacketsAllCounted) {
  // The four threads share only this machine. Each keeps its own log string, so no string is
  // written by two threads.
  Fmt m;
  m.reset("t");
  std::string first;
  // A 48000/2/32 source first, so the packets start from SourceNativeDetected.
  m.note_source(48000, 2, 32, first);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The lambda captures the machine by reference, which holds because every thread is joined
    // below before m goes out of scope.
    threads.emplace_back([&m] {
      std::string log;
      for (int i = 0; i < 2000; ++i) {
        m.note_boundary_quantize(44100, 16, 352, log);
        // This check holds only if a call's pass through BoundaryS16Quantizing is never visible to
        // another thread's state() read.
        EXPECT_NE(m.state(), Fmt::State::BoundaryS16Quantizing);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  // 4 threads × 2000 calls × 352 frames = 2,816,000, so any lost update shows as a smaller total.
  EXPECT_EQ(m.boundary_frames(), 2816000u);
  EXPECT_EQ(m.state(), Fmt::State::AirPlay44100Ready);
}

using Prec = QoZyproPrecisionDomainMachine;

// The first wire note after reset writes a line even for 0 frames. Unlike the format machine,
// last_transition names the quantize step while the state settles in AirPlayWireReady. A source
// note logs only when it leaves another state, but it always stores the bits (24, then 16). Wire
// notes coming from another state log at once (352 after InternalFloat32). In AirPlayWireReady
// they log only when the total reaches 44100 (1056 + 0 + 43044), and a zero-frame note changes
// nothing.
TEST(PrecisionDomain, DomainTable) {
  // fail logs even inside Fault. Unlike the format machine, a float note leaves Fault here, and
  // last_error is kept.
  run_table<Prec>({
      {"first wire packet after reset, 0 frames", [](Prec& m, std::string& l) { m.note_wire_s16(0, l); },
       "qoAP_ AUDIO32_PRECISION_DOMAIN_FSM: from=Unknown to=WireS16Quantize wire_bits=16 frames=0 "
       "wire_frames_total=0 digest_throttled=true",
       "T: state=AirPlayWireReady source_bits=0 wire_frames=0 last_transition=Unknown->WireS16Quantize"},
      {"source 24 bits", [](Prec& m, std::string& l) { m.note_source_native(24, l); },
       "qoAP_ AUDIO32_PRECISION_DOMAIN_FSM: from=AirPlayWireReady to=SourceNative source_bits=24",
       "T: state=SourceNative source_bits=24 wire_frames=0 last_transition=AirPlayWireReady->SourceNative"},
      {"source 16 bits: stored, no line", [](Prec& m, std::string& l) { m.note_source_native(16, l); }, "",
       "T: state=SourceNative source_bits=16 wire_frames=0 last_transition=SourceNative->SourceNative"},
      {"float", [](Prec& m, std::string& l) { m.note_internal_float32(l); },
       "qoAP_ AUDIO32_PRECISION_DOMAIN_FSM: from=SourceNative to=InternalFloat32 internal_bits=32",
       "T: state=InternalFloat32 source_bits=16 wire_frames=0 last_transition=SourceNative->InternalFloat32"},
      {"float again", [](Prec& m, std::string& l) { m.note_internal_float32(l); }, "",
       "T: state=InternalFloat32 source_bits=16 wire_frames=0 last_transition=InternalFloat32->InternalFloat32"},
      {"wire 352", [](Prec& m, std::string& l) { m.note_wire_s16(352, l); },
       "qoAP_ AUDIO32_PRECISION_DOMAIN_FSM: from=InternalFloat32 to=WireS16Quantize wire_bits=16 frames=352 "
       "wire_frames_total=352 digest_throttled=true",
       "T: state=AirPlayWireReady source_bits=16 wire_frames=352 last_transition=InternalFloat32->WireS16Quantize"},
      {"wire 352 in the digest", [](Prec& m, std::string& l) { m.note_wire_s16(352, l); }, "",
       "T: state=AirPlayWireReady source_bits=16 wire_frames=704 last_transition=AirPlayWireReady->WireS16Quantize"},
      {"wire 352 third", [](Prec& m, std::string& l) { m.note_wire_s16(352, l); }, "",
       "T: state=AirPlayWireReady source_bits=16 wire_frames=1056 last_transition=AirPlayWireReady->WireS16Quantize"},
      {"wire 0", [](Prec& m, std::string& l) { m.note_wire_s16(0, l); }, "",
       "T: state=AirPlayWireReady source_bits=16 wire_frames=1056 last_transition=AirPlayWireReady->WireS16Quantize"},
      {"one second reached", [](Prec& m, std::string& l) { m.note_wire_s16(43044, l); },
       "qoAP_ AUDIO32_PRECISION_DOMAIN_FSM: from=AirPlayWireReady to=WireS16Quantize wire_bits=16 frames=43044 "
       "wire_frames_total=44100 digest_throttled=true",
       "T: state=AirPlayWireReady source_bits=16 wire_frames=44100 last_transition=AirPlayWireReady->WireS16Quantize"},
      {"fail", [](Prec& m, std::string& l) { m.fail("clock", l); },
       "qoAP_ AUDIO32_PRECISION_DOMAIN_FSM_FAULT: from=AirPlayWireReady detail=\"clock\"",
       "T: state=Fault source_bits=16 wire_frames=44100 last_transition=AirPlayWireReady->Fault:clock "
       "last_error=clock"},
      {"fail in fault", [](Prec& m, std::string& l) { m.fail("again", l); },
       "qoAP_ AUDIO32_PRECISION_DOMAIN_FSM_FAULT: from=Fault detail=\"again\"",
       "T: state=Fault source_bits=16 wire_frames=44100 last_transition=Fault->Fault:again last_error=again"},
      {"float leaves the fault, error kept", [](Prec& m, std::string& l) { m.note_internal_float32(l); },
       "qoAP_ AUDIO32_PRECISION_DOMAIN_FSM: from=Fault to=InternalFloat32 internal_bits=32",
       "T: state=InternalFloat32 source_bits=16 wire_frames=44100 last_transition=Fault->InternalFloat32 "
       "last_error=again"},
  });
}

TEST(PrecisionDomain, SummaryAfterReset) {
  Prec m;
  m.reset("x");
  EXPECT_EQ(m.one_line("T"), "T: state=Unknown source_bits=0 wire_frames=0 last_transition=reset:x");
  std::string log;
  // Even straight from Unknown, a float note logs. The full log shows that each line ends with a
  // newline.
  m.note_internal_float32(log);
  EXPECT_EQ(log, "qoAP_ AUDIO32_PRECISION_DOMAIN_FSM: from=Unknown to=InternalFloat32 internal_bits=32\n");
}

using Rs = QoZyproResamplerMachine;
// Wraps one note_rates call as a table row. The lambda copies the numbers and the string pointers,
// which point at literals at every call site and so outlive the row.
Step<Rs> rates(const char* event, uint32_t src, uint32_t dst, uint32_t in, uint32_t out, const char* line,
               const char* summary) {
  return {event, [=](Rs& m, std::string& l) { m.note_rates(src, dst, in, out, l); }, line, summary};
}

// Each run_table call starts its own machine, since both tables begin from Bypass44100. Equal
// rates stay bypassed with no line but still add 352 to both frame totals.
TEST(Resampler, EqualRatesAfterResetBypass) {
  run_table<Rs>({
      rates("44100 to 44100", 44100, 44100, 352, 352, "",
            "T: state=Bypass44100 source_rate=44100 dst_rate=44100 in_frames_total=352 out_frames_total=352 "
            "last_transition=Bypass44100->Bypass44100:note_rates"),
  });
  // Any unequal pair moves to ActiveDownsample, an upsample included, so the state name does not
  // follow the direction. airplay_wire_rate prints 44100 whatever the pair.
  run_table<Rs>({
      rates("upsample is active too", 44100, 48000, 352, 384,
            "qoAP_ AUDIO32_RESAMPLER_FSM: from=Bypass44100 to=ActiveDownsample source_rate=44100 dst_rate=48000 "
            "in_frames=352 out_frames=384 airplay_wire_rate=44100",
            "T: state=ActiveDownsample source_rate=44100 dst_rate=48000 in_frames_total=352 out_frames_total=384 "
            "last_transition=Bypass44100->ActiveDownsample:note_rates"),
  });
}

// A pair that differs from the stored nonzero pair goes to RatioChanged, the next same pair
// returns to ActiveDownsample, and only a third same pair is silent. A zero source or destination
// rate means Fault, yet its frames still count (2688 + 10 = 2698 in). A stored zero source is not
// compared, so 48000 afterwards goes to ActiveDownsample. After a stored zero destination, the
// same pair goes to RatioChanged instead. Drains and fail always log and leave rates and totals
// alone. A matching pair then leaves Fault, keeping last_error.
TEST(Resampler, RatioTable) {
  run_table<Rs>({
      rates("48000 to 44100", 48000, 44100, 384, 352,
            "qoAP_ AUDIO32_RESAMPLER_FSM: from=Bypass44100 to=ActiveDownsample source_rate=48000 dst_rate=44100 "
            "in_frames=384 out_frames=352 airplay_wire_rate=44100",
            "T: state=ActiveDownsample source_rate=48000 dst_rate=44100 in_frames_total=384 out_frames_total=352 "
            "last_transition=Bypass44100->ActiveDownsample:note_rates"),
      rates("96000: ratio changed", 96000, 44100, 768, 352,
            "qoAP_ AUDIO32_RESAMPLER_FSM: from=ActiveDownsample to=RatioChanged source_rate=96000 dst_rate=44100 "
            "in_frames=768 out_frames=352 airplay_wire_rate=44100",
            "T: state=RatioChanged source_rate=96000 dst_rate=44100 in_frames_total=1152 out_frames_total=704 "
            "last_transition=ActiveDownsample->RatioChanged:note_rates"),
      rates("96000 again: the new normal", 96000, 44100, 768, 352,
            "qoAP_ AUDIO32_RESAMPLER_FSM: from=RatioChanged to=ActiveDownsample source_rate=96000 dst_rate=44100 "
            "in_frames=768 out_frames=352 airplay_wire_rate=44100",
            "T: state=ActiveDownsample source_rate=96000 dst_rate=44100 in_frames_total=1920 out_frames_total=1056 "
            "last_transition=RatioChanged->ActiveDownsample:note_rates"),
      rates("96000 third: no line", 96000, 44100, 768, 352, "",
            "T: state=ActiveDownsample source_rate=96000 dst_rate=44100 in_frames_total=2688 out_frames_total=1408 "
            "last_transition=ActiveDownsample->ActiveDownsample:note_rates"),
      rates("zero source rate: fault, counted", 0, 44100, 10, 0,
            "qoAP_ AUDIO32_RESAMPLER_FSM: from=ActiveDownsample to=Fault source_rate=0 dst_rate=44100 in_frames=10 "
            "out_frames=0 airplay_wire_rate=44100",
            "T: state=Fault source_rate=0 dst_rate=44100 in_frames_total=2698 out_frames_total=1408 "
            "last_transition=ActiveDownsample->Fault:note_rates"),
      rates("after a stored zero source: compared with nothing", 48000, 44100, 384, 352,
            "qoAP_ AUDIO32_RESAMPLER_FSM: from=Fault to=ActiveDownsample source_rate=48000 dst_rate=44100 "
            "in_frames=384 out_frames=352 airplay_wire_rate=44100",
            "T: state=ActiveDownsample source_rate=48000 dst_rate=44100 in_frames_total=3082 out_frames_total=1760 "
            "last_transition=Fault->ActiveDownsample:note_rates"),
      rates("zero destination", 48000, 0, 1, 0,
            "qoAP_ AUDIO32_RESAMPLER_FSM: from=ActiveDownsample to=Fault source_rate=48000 dst_rate=0 in_frames=1 "
            "out_frames=0 airplay_wire_rate=44100",
            "T: state=Fault source_rate=48000 dst_rate=0 in_frames_total=3083 out_frames_total=1760 "
            "last_transition=ActiveDownsample->Fault:note_rates"),
      rates("after a stored zero destination: ratio changed", 48000, 44100, 384, 352,
            "qoAP_ AUDIO32_RESAMPLER_FSM: from=Fault to=RatioChanged source_rate=48000 dst_rate=44100 in_frames=384 "
            "out_frames=352 airplay_wire_rate=44100",
            "T: state=RatioChanged source_rate=48000 dst_rate=44100 in_frames_total=3467 out_frames_total=2112 "
            "last_transition=Fault->RatioChanged:note_rates"),
      {"drain", [](Rs& m, std::string& l) { m.drain_and_reprime("flush", l); },
       "qoAP_ AUDIO32_RESAMPLER_FSM: from=RatioChanged to=DrainAndReprime why=\"flush\"",
       "T: state=DrainAndReprime source_rate=48000 dst_rate=44100 in_frames_total=3467 out_frames_total=2112 "
       "last_transition=RatioChanged->DrainAndReprime:flush"},
      {"drain again", [](Rs& m, std::string& l) { m.drain_and_reprime("flush 2", l); },
       "qoAP_ AUDIO32_RESAMPLER_FSM: from=DrainAndReprime to=DrainAndReprime why=\"flush 2\"",
       "T: state=DrainAndReprime source_rate=48000 dst_rate=44100 in_frames_total=3467 out_frames_total=2112 "
       "last_transition=DrainAndReprime->DrainAndReprime:flush 2"},
      {"fail", [](Rs& m, std::string& l) { m.fail("bad ratio", l); },
       "qoAP_ AUDIO32_RESAMPLER_FSM_FAULT: from=DrainAndReprime detail=\"bad ratio\"",
       "T: state=Fault source_rate=48000 dst_rate=44100 in_frames_total=3467 out_frames_total=2112 "
       "last_transition=DrainAndReprime->Fault:bad ratio last_error=bad ratio"},
      rates("same pair leaves the fault, error kept", 48000, 44100, 384, 352,
            "qoAP_ AUDIO32_RESAMPLER_FSM: from=Fault to=ActiveDownsample source_rate=48000 dst_rate=44100 "
            "in_frames=384 out_frames=352 airplay_wire_rate=44100",
            "T: state=ActiveDownsample source_rate=48000 dst_rate=44100 in_frames_total=3851 out_frames_total=2464 "
            "last_transition=Fault->ActiveDownsample:note_rates last_error=bad ratio"),
  });
}

using Cap = QoZyproAudio32CapacityGovernor;

// Each row runs on a fresh machine after reset. With up to 2 channels, rates below 384000 are Ok
// and 384000 through 768000 are Near. Anything above 768000, or above 2 channels, is Exceeded.
// Zero rate and zero channels still count as Ok.
TEST(CapacityGovernor, ClassTable) {
  struct Row {
    uint32_t rate;
    uint16_t channels;
    Cap::State state;
  };
  // 4294967295 is the largest uint32_t, so the top row checks that the highest rate is classed
  // Exceeded rather than wrapping into a lower class.
  const Row rows[] = {
      {44100, 2, Cap::State::Stereo768kCapacityOk},      {383999, 2, Cap::State::Stereo768kCapacityOk},
      {384000, 2, Cap::State::Stereo768kNearCapacity},   {768000, 2, Cap::State::Stereo768kNearCapacity},
      {768001, 2, Cap::State::Stereo768kCapacityExceeded}, {44100, 3, Cap::State::Stereo768kCapacityExceeded},
      {768000, 3, Cap::State::Stereo768kCapacityExceeded}, {44100, 0, Cap::State::Stereo768kCapacityOk},
      {0, 1, Cap::State::Stereo768kCapacityOk},          {4294967295u, 2, Cap::State::Stereo768kCapacityExceeded},
  };
  for (const Row& r : rows) {
    // Names the failing rate/channels pair in any failure message.
    SCOPED_TRACE(std::to_string(r.rate) + "/" + std::to_string(r.channels));
    Cap m;
    m.reset("t");
    std::string log;
    m.note_format(r.rate, r.channels, 24, log);
    EXPECT_EQ(m.state(), r.state);
    // Leaving Unknown is a class change for every row here, so each row writes exactly one line
    // whatever its class.
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1);
  }
}

// A new format in the same class replaces rate, channels and bits in the summary but writes no
// line. Only a class change logs, and each line shown carries behavior=observe_only with the
// 768000/2 limits.
TEST(CapacityGovernor, LinesOnClassChangeOnly) {
  run_table<Cap>({
      {"44100/2/16", [](Cap& m, std::string& l) { m.note_format(44100, 2, 16, l); },
       "qoAP_ AUDIO32_STEREO_768K_CAPACITY_GOVERNOR: from=Unknown to=Stereo768kCapacityOk source_rate=44100 "
       "source_channels=2 source_bits=16 max_rate=768000 max_channels=2 behavior=observe_only",
       "T: state=Stereo768kCapacityOk sample_rate=44100 channels=2 bits=16 "
       "last_transition=Unknown->Stereo768kCapacityOk:format_capacity"},
      {"same class, new format stored", [](Cap& m, std::string& l) { m.note_format(96000, 1, 24, l); }, "",
       "T: state=Stereo768kCapacityOk sample_rate=96000 channels=1 bits=24 "
       "last_transition=Stereo768kCapacityOk->Stereo768kCapacityOk:format_capacity"},
      {"near", [](Cap& m, std::string& l) { m.note_format(384000, 2, 32, l); },
       "qoAP_ AUDIO32_STEREO_768K_CAPACITY_GOVERNOR: from=Stereo768kCapacityOk to=Stereo768kNearCapacity "
       "source_rate=384000 source_channels=2 source_bits=32 max_rate=768000 max_channels=2 behavior=observe_only",
       "T: state=Stereo768kNearCapacity sample_rate=384000 channels=2 bits=32 "
       "last_transition=Stereo768kCapacityOk->Stereo768kNearCapacity:format_capacity"},
  });
  // A fresh machine after reset reports an all-zero format with the reset reason.
  Cap m;
  m.reset("r");
  EXPECT_EQ(m.one_line("T"), "T: state=Unknown sample_rate=0 channels=0 bits=0 last_transition=reset:r");
}

}  // namespace
}  // namespace qov
