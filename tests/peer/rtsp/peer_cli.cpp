// Runs the loopback test receiver as a process of its own:
//   qov_test_peer_rtsp_cli [--bind 127.0.0.2|::1] [--port N] [--pin 4826] [--device-id ID]
//                          [--seconds N] [--ready-file PATH] [--summary PATH] [--pcm PATH]
//                          [--fault STAGE:STATUS|silent|close|reset|reset_after] ...
// Prints the bound port, then every event and request line as it happens.
// On SIGTERM, SIGINT or after --seconds it writes the summary (key=value
// lines: requests, streams, RTP facts, rule breaks, control packets) and the
// decoded PCM of every stream in order (raw 16-bit little-endian interleaved),
// then exits 0.
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "peer/rtsp/rtsp_peer.hpp"

namespace {
// The signal handler writes this sig_atomic_t and the main loop polls it; setting it is all the
// handler does.
volatile std::sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }

using qov::testpeer::PeerAction;
using qov::testpeer::RtspTestPeer;
using qov::testpeer::StageFault;

// Splits at the first colon: the part before it is the stage key, and the part after it is an
// action word or a decimal status. For example, x:503 stores status 503 under x and x:reset stores
// the Reset action, while :503, x:, x:5a and x:50 are refused. A repeated stage replaces the
// earlier entry.
bool parse_fault(const std::string& v, std::map<std::string, StageFault>& out) {
  const std::size_t colon = v.find(':');
  if (colon == std::string::npos || colon == 0) return false;
  StageFault f;
  const std::string what = v.substr(colon + 1);
  if (what == "silent") f.action = PeerAction::Silent;
  else if (what == "close") f.action = PeerAction::Close;
  else if (what == "reset") f.action = PeerAction::Reset;
  else if (what == "reset_after") f.action = PeerAction::ResetAfterAnswer;
  else {
    char* end = nullptr;
    const long status = std::strtol(what.c_str(), &end, 10);
    // end points just past the parsed digits, so any trailing character fails; the 100 to 999
    // range keeps the value a three-digit status.
    if (what.empty() || *end != '\0' || status < 100 || status > 999) return false;
    f.status = static_cast<int>(status);
  }
  out[v.substr(0, colon)] = f;
  return true;
}

// Lowercase hex with two digits per byte, so {0x0a, 0xff} gives 0aff. An empty vector prints none,
// so each summary field always has a value.
std::string hex(const qov::testpeer::Bytes& b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s.empty() ? "none" : s;
}

// Writes key=value lines in a fixed order, with each count line placed before the per-item lines
// it counts, so a reader knows how many request, stream and violation lines follow.
void write_summary(const RtspTestPeer& peer, const std::string& path) {
  std::ofstream o(path, std::ios::trunc);
  const auto reqs = peer.requests();
  o << "requests=" << reqs.size() << "\n";
  for (const auto& r : reqs)
    o << "request index=" << r.index << " connection=" << r.connection << " encrypted="
      << (r.encrypted ? "true" : "false") << " stage=" << r.stage << " method=" << r.method << " uri=" << r.uri
      << " body_len=" << r.body.size() << "\n";
  for (const auto& e : peer.events()) o << "event " << e << "\n";
  const auto& media = peer.media();
  const auto streams = media.streams();
  o << "streams=" << streams.size() << "\n";
  for (const auto& s : streams) {
    const auto pcm = media.decoded_pcm(s.number);
    o << "stream number=" << s.number << " connection=" << s.connection
      << " sender_control_port=" << s.sender_control_port << " spf=" << s.frames_per_packet
      << " payload_type=" << static_cast<int>(s.payload_type) << " cookie=" << hex(s.cookie)
      << " decoded_samples=" << pcm.size() << " decoder_error=" << (s.decoder_error.empty() ? "none" : s.decoder_error)
      << "\n";
  }
  for (const auto& i : media.record_infos()) o << "record_rtp_info=" << (i.text.empty() ? "none" : i.text) << "\n";
  for (const auto& i : media.flush_infos()) o << "flush_rtp_info=" << (i.text.empty() ? "none" : i.text) << "\n";
  const auto pkts = media.rtp_packets();
  std::size_t opened = 0, decoded = 0;
  // decoded_frames below 1 adds nothing, so packets whose decode returned -1 do not lower the
  // total.
  for (const auto& p : pkts) {
    opened += p.opened ? 1 : 0;
    decoded += p.decoded_frames > 0 ? static_cast<std::size_t>(p.decoded_frames) : 0;
  }
  o << "rtp_packets=" << pkts.size() << "\nrtp_opened=" << opened << "\ndecoded_frames=" << decoded << "\n";
  // The first and last headers are written only when packets exist, so an empty run has no
  // rtp_first or rtp_last lines.
  if (!pkts.empty()) {
    const auto& f = pkts.front().header;
    const auto& l = pkts.back().header;
    o << "rtp_first seq=" << f.seq << " timestamp=" << f.timestamp << " ssrc=" << f.ssrc
      << " marker=" << (f.marker ? "true" : "false") << " payload_type=" << static_cast<int>(f.payload_type) << "\n";
    o << "rtp_last seq=" << l.seq << " timestamp=" << l.timestamp << " ssrc=" << l.ssrc << "\n";
  }
  const auto v = media.violations();
  o << "violations=" << v.size() << "\n";
  for (const auto& x : v) o << "violation packet=" << x.packet << " kind=" << x.kind << " detail=" << x.detail << "\n";
  o << "pt84_packets=" << media.pt84_packets().size() << "\n";
  o << "pt86_replies=" << media.pt86_replies().size() << "\n";
  o << "event_connections=" << peer.event_channel().connections() << "\n";
}

// Streams are written back to back in streams() order, each sample as its low byte then its high
// byte regardless of host byte order; for example, -2 (0xFFFE) becomes FE FF.
void write_pcm(const RtspTestPeer& peer, const std::string& path) {
  std::ofstream o(path, std::ios::binary | std::ios::trunc);
  for (const auto& s : peer.media().streams()) {
    for (int16_t x : peer.media().decoded_pcm(s.number)) {
      const char b[2] = {static_cast<char>(x & 0xFF), static_cast<char>((x >> 8) & 0xFF)};
      o.write(b, 2);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  qov::testpeer::PeerConfig cfg;
  long seconds = 0;
  std::string ready_file, summary_file, pcm_file;
  // Options come in pairs: i steps by two and stops before a trailing flag that has no value after
  // it.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i];
    const std::string v = argv[i + 1];
    if (k == "--bind") cfg.bind_ip = v;
    else if (k == "--port") cfg.port = static_cast<uint16_t>(std::strtoul(v.c_str(), nullptr, 10));
    else if (k == "--pin") cfg.pin = v;
    else if (k == "--device-id") cfg.device_id = v;
    else if (k == "--seconds") seconds = std::strtol(v.c_str(), nullptr, 10);
    else if (k == "--ready-file") ready_file = v;
    else if (k == "--summary") summary_file = v;
    else if (k == "--pcm") pcm_file = v;
    else if (k == "--fault") {
      if (!parse_fault(v, cfg.faults.stages)) {
        std::fprintf(stderr, "bad fault %s (want STAGE:STATUS|silent|close|reset|reset_after)\n", v.c_str());
        return 2;
      }
    } else {
      std::fprintf(stderr, "unknown option %s\n", k.c_str());
      return 2;
    }
  }
  // An even argc means an odd number of arguments after the program name, so the last flag had no
  // value; for example, prog --port gives argc 2. Bad or unknown options earlier in the list are
  // reported first.
  if (argc % 2 == 0) {
    std::fprintf(stderr, "option %s lacks its value\n", argv[argc - 1]);
    return 2;
  }
  // The handlers are installed before the peer starts, so SIGINT or SIGTERM from then on sets
  // g_stop instead of killing the process, and the loop exits to write the files.
  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);
  RtspTestPeer peer(cfg);
  std::string reason;
  if (!peer.start(reason)) {
    std::fprintf(stderr, "peer start failed: %s\n", reason.c_str());
    return 1;
  }
  // The listening line is flushed at once so that a parent reading stdout through a pipe sees the
  // ports before any event line.
  std::printf("listening ip=%s port=%u data_port=%u control_port=%u timing_port=%u event_port=%u\n",
              peer.bind_ip().c_str(), peer.port(), peer.media().data_port(), peer.media().control_port(),
              peer.media().timing_port(), peer.event_channel().port());
  std::fflush(stdout);
  if (!ready_file.empty()) {
    // Written whole under another name first, so a reader never sees half of it.
    const std::string tmp = ready_file + ".tmp";
    {
      std::ofstream o(tmp, std::ios::trunc);
      o << "port=" << peer.port() << "\n";
    }
    std::rename(tmp.c_str(), ready_file.c_str());
  }
  // These count the lines already printed. Each pass prints only the entries past them, so each
  // event and request appears once even though the full lists are fetched every 100 ms.
  std::size_t shown_events = 0, shown_requests = 0;
  const auto start = std::chrono::steady_clock::now();
  while (!g_stop) {
    const auto events = peer.events();
    for (; shown_events < events.size(); ++shown_events) std::printf("event %s\n", events[shown_events].c_str());
    const auto reqs = peer.requests();
    for (; shown_requests < reqs.size(); ++shown_requests) {
      const auto& r = reqs[shown_requests];
      std::printf("request connection=%d encrypted=%s stage=%s method=%s uri=%s headers=%zu body_len=%zu\n",
                  r.connection, r.encrypted ? "true" : "false", r.stage.c_str(), r.method.c_str(), r.uri.c_str(),
                  r.headers.size(), r.body.size());
    }
    std::fflush(stdout);
    // A seconds value of 0 or less means run until a signal. Otherwise the loop ends on the first
    // poll past the deadline, so the run can last up to about 100 ms longer.
    if (seconds > 0 && std::chrono::steady_clock::now() - start > std::chrono::seconds(seconds)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // The peer is stopped before the files are written, so the summary and PCM are taken from a
  // stopped peer.
  peer.stop();
  if (!summary_file.empty()) write_summary(peer, summary_file);
  if (!pcm_file.empty()) write_pcm(peer, pcm_file);
  return 0;
}
