/*
 * Acts as a UDP media receiver with data, control and timing sockets on ephemeral ports, plus
 * extra sockets bound on demand for sending from another port or address. A background thread
 * polls them all. Data datagrams go through drain_data to on_data, which checks each RTP packet
 * against the latest stream from begin_stream and the anchors set by expect_record or
 * expect_flush, then opens and decodes it and records any violations. Control datagrams are sorted
 * by payload type into PT84, PT86 and other lists, and timing datagrams are queued for
 * timing_exchange. mu_ guards every record, and cv_ wakes the wait_for_* callers.
 */
#include "peer/rtsp/peer_media_receiver.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>

#include "peer/rtsp/peer_threads.hpp"

namespace qov::testpeer {
namespace {

constexpr int kPollStepMs = 50;
// Wire and payload bytes are kept for this many packets (about two minutes of
// audio); later packets keep their header facts only.
constexpr std::size_t kKeepPacketBytes = 16384;

// Read when a datagram is taken off the socket; stored next to the kernel timestamp, not compared
// with it.
int64_t steady_now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// An IPv6 address may carry a "%scope" suffix, which is dropped before inet_pton; for example,
// "fe80::1%eth0" parses as "fe80::1". len is set only on success.
bool make_addr(const std::string& ip, uint16_t port, sockaddr_storage& ss, socklen_t& len) {
  ss = sockaddr_storage{};
  if (ip.find(':') != std::string::npos) {
    auto* a6 = reinterpret_cast<sockaddr_in6*>(&ss);
    a6->sin6_family = AF_INET6;
    a6->sin6_port = htons(port);
    std::string bare = ip.substr(0, ip.find('%'));
    if (inet_pton(AF_INET6, bare.c_str(), &a6->sin6_addr) != 1) return false;
    len = sizeof(sockaddr_in6);
    return true;
  }
  auto* a4 = reinterpret_cast<sockaddr_in*>(&ss);
  a4->sin_family = AF_INET;
  a4->sin_port = htons(port);
  if (inet_pton(AF_INET, ip.c_str(), &a4->sin_addr) != 1) return false;
  len = sizeof(sockaddr_in);
  return true;
}

void addr_text(const sockaddr_storage& ss, std::string& ip, uint16_t& port) {
  char buf[INET6_ADDRSTRLEN] = {0};
  if (ss.ss_family == AF_INET6) {
    const auto* a6 = reinterpret_cast<const sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &a6->sin6_addr, buf, sizeof buf);
    port = ntohs(a6->sin6_port);
  } else {
    const auto* a4 = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a4->sin_addr, buf, sizeof buf);
    port = ntohs(a4->sin_port);
  }
  ip = buf;
}

// A UDP socket bound to ip:port (0: ephemeral) that reports kernel receive
// times; -1 with a reason on failure.
int bind_udp(const std::string& ip, uint16_t port, uint16_t& bound, std::string& reason) {
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (!make_addr(ip, port, ss, len)) {
    reason = "bad address " + ip;
    return -1;
  }
  const int fd = socket(ss.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (fd < 0) {
    reason = std::string("udp socket failed: ") + std::strerror(errno);
    return -1;
  }
  const int one = 1;
  // SO_TIMESTAMPNS makes the kernel attach SCM_TIMESTAMPNS messages, which receive() reads.
  // Failures of either setsockopt are not checked.
  setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &one, sizeof one);
  // Room for a burst of retransmits while the machine is busy: the receiver
  // counts what the sender emitted, so the kernel must not drop it first.
  const int rcvbuf = 4 * 1024 * 1024;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  if (bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    reason = "udp bind " + ip + ":" + std::to_string(port) + " failed: " + std::strerror(errno);
    close(fd);
    return -1;
  }
  sockaddr_storage b{};
  socklen_t blen = sizeof b;
  // Reads the port back because port 0 lets the kernel choose one.
  getsockname(fd, reinterpret_cast<sockaddr*>(&b), &blen);
  std::string ignored;
  addr_text(b, ignored, bound);
  return fd;
}

// One datagram with its kernel receive time; false when nothing was read.
bool receive(int fd, Bytes& out, int64_t& kernel_ns, sockaddr_storage& from) {
  // 65536 bytes hold any UDP payload. The control buffer has 64 bytes of slack beyond one
  // timestamp message.
  uint8_t buf[65536];
  iovec iov{buf, sizeof buf};
  alignas(cmsghdr) uint8_t control[CMSG_SPACE(sizeof(timespec)) + 64];
  msghdr msg{};
  msg.msg_name = &from;
  msg.msg_namelen = sizeof from;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  // MSG_DONTWAIT makes this return false once the socket is drained, which ends the callers' read
  // loops.
  const ssize_t n = recvmsg(fd, &msg, MSG_DONTWAIT);
  if (n < 0) return false;
  // Stays 0 when no timestamp message arrived.
  kernel_ns = 0;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
      timespec ts{};
      std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
      kernel_ns = static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
    }
  }
  out.assign(buf, buf + n);
  return true;
}

// The whole string must be decimal digits, with no sign or spaces. A value above max is rejected;
// for example, "65536" fails for seq.
bool parse_number(const std::string& s, uint64_t max, uint64_t& out) {
  if (s.empty()) return false;
  const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size() && out <= max;
}

std::string trim(const std::string& s) {
  std::size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
  return s.substr(b, e - b);
}

}  // namespace

// Parses items separated by ';'. For example, "seq=100; rtptime=88200" gives seq 100, rtptime
// 88200 and true. Unknown keys and items without '=' are skipped, but a malformed seq or rtptime
// value returns false at once. The loop runs while pos <= size so the last item is handled, and
// end + 1 then moves pos past the end. present is true only when both values were given.
bool peer_parse_rtp_info(const std::string& text, PeerRtpInfo& out) {
  out = PeerRtpInfo{};
  out.text = text;
  bool have_seq = false, have_time = false;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t end = text.find(';', pos);
    if (end == std::string::npos) end = text.size();
    const std::string item = trim(text.substr(pos, end - pos));
    const std::size_t eq = item.find('=');
    if (eq != std::string::npos) {
      const std::string key = item.substr(0, eq);
      uint64_t v = 0;
      if (key == "seq") {
        if (!parse_number(item.substr(eq + 1), 0xFFFF, v)) return false;
        out.seq = static_cast<uint16_t>(v);
        have_seq = true;
      } else if (key == "rtptime") {
        if (!parse_number(item.substr(eq + 1), 0xFFFFFFFFULL, v)) return false;
        out.rtptime = static_cast<uint32_t>(v);
        have_time = true;
      }
    }
    pos = end + 1;
  }
  out.present = have_seq && have_time;
  return out.present;
}

// One record per SETUP phase 2. The last entry in streams_ is the current stream; earlier entries
// stay for decoded_pcm and streams().
struct PeerMediaReceiver::StreamState {
  PeerStreamSetup setup;
  std::unique_ptr<PeerAlacDecoder> decoder;
  std::vector<int16_t> pcm;
  bool record_seen = false;
  bool torn_down = false;
  std::optional<PeerRtpInfo> anchor;  // the next packet must carry it and the marker
  bool anchor_from_flush = false;
  // The sender arms the marker at the FLUSH and again once the FLUSH is
  // answered, so one more marker packet may follow the anchor packet of a
  // FLUSH; any further one is flagged.
  bool flush_marker_rearm_allowed = false;
  bool have_prev = false;
  uint16_t prev_seq = 0;
  uint32_t prev_ts = 0;
  std::optional<uint32_t> ssrc;
  // Highest nonce counter opened under this stream's key. It survives FLUSH:
  // a re-anchor keeps the key, so the nonce must still move forward.
  std::optional<uint64_t> highest_nonce;
};

PeerMediaReceiver::PeerMediaReceiver(std::string bind_ip, std::string other_ip)
    : bind_ip_(std::move(bind_ip)), other_ip_(std::move(other_ip)) {}

PeerMediaReceiver::~PeerMediaReceiver() { stop(); }

// Each bind runs only after the previous one succeeded; on a failure, stop() closes whatever was
// opened and reason holds the failing bind's message.
bool PeerMediaReceiver::start(std::string& reason) {
  data_fd_ = bind_udp(bind_ip_, 0, data_port_, reason);
  if (data_fd_ >= 0) control_fd_ = bind_udp(bind_ip_, 0, control_port_, reason);
  if (control_fd_ >= 0) timing_fd_ = bind_udp(bind_ip_, 0, timing_port_, reason);
  if (timing_fd_ < 0) {
    stop();
    return false;
  }
  stopping_ = false;
  thread_ = std::thread([this] {
    run_peer_thread_entry();
    loop();
  });
  return true;
}

// The thread is joined before the sockets close, so the loop never polls a closed descriptor;
// extras_ are closed under mu_.
void PeerMediaReceiver::stop() {
  stopping_ = true;
  if (thread_.joinable()) thread_.join();
  for (int* fd : {&data_fd_, &control_fd_, &timing_fd_}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
  std::lock_guard<std::mutex> lk(mu_);
  for (auto& e : extras_)
    if (e.fd >= 0) close(e.fd);
  extras_.clear();
  cv_.notify_all();
}

void PeerMediaReceiver::loop() {
  for (;;) {
    // After a stop request one last pass takes what the sockets already hold,
    // so a receiver stopped right after the sender's last packet still has it.
    const bool last = stopping_.load();
    // The poll list is rebuilt on every pass, so extra sockets added by send_control_raw or
    // timing_exchange are polled from the next pass. Indexes 0 to 2 are data, control and timing;
    // from 3 on they follow extra_sources.
    std::vector<pollfd> fds = {{data_fd_, POLLIN, 0}, {control_fd_, POLLIN, 0}, {timing_fd_, POLLIN, 0}};
    std::vector<Extra> extra_sources;
    {
      std::lock_guard<std::mutex> lk(mu_);
      for (const auto& e : extras_) {
        fds.push_back({e.fd, POLLIN, 0});
        extra_sources.push_back(e);
      }
    }
    // The last pass polls with a zero timeout and only collects what is already queued.
    const int r = poll(fds.data(), fds.size(), last ? 0 : kPollStepMs);
    for (std::size_t i = 0; r > 0 && i < fds.size(); ++i) {
      if ((fds[i].revents & POLLIN) == 0) continue;
      Bytes d;
      int64_t kns = 0;
      sockaddr_storage from{};
      // Data is read through drain_data so it shares data_read_mu_ with the expect_* calls.
      if (i == 0) {
        drain_data();
        continue;
      }
      while (receive(fds[i].fd, d, kns, from)) {
        const int64_t sns = steady_now_ns();
        std::string ip;
        uint16_t port = 0;
        addr_text(from, ip, port);
        // Replies on the timing socket are marked other_address false, and replies on an extra
        // timing socket true; timing_exchange matches on that flag.
        if (i == 2 || (i >= 3 && extra_sources[i - 3].timing)) {
          std::lock_guard<std::mutex> lk(mu_);
          timing_rx_.push_back({i != 2, std::move(d)});
          cv_.notify_all();
        } else {
          const std::string via = i == 1 ? "control"
                                  : extra_sources[i - 3].source == Pt85Source::OtherPort ? "other_port"
                                                                                         : "other_address";
          on_control(std::move(d), kns, sns, via, ip, port);
        }
        d = Bytes{};
      }
    }
    if (last) break;
  }
}

// data_read_mu_ is held across reading and processing, so the loop and an expect_* call never
// interleave packets. The lock order is data_read_mu_, then mu_ inside on_data.
void PeerMediaReceiver::drain_data() {
  std::lock_guard<std::mutex> order(data_read_mu_);
  Bytes d;
  int64_t kns = 0;
  sockaddr_storage from{};
  while (data_fd_ >= 0 && receive(data_fd_, d, kns, from)) {
    on_data(std::move(d), kns, steady_now_ns());
    d = Bytes{};
  }
}

PeerMediaReceiver::StreamState* PeerMediaReceiver::current_locked() {
  return streams_.empty() ? nullptr : streams_.back().get();
}

void PeerMediaReceiver::violation_locked(std::size_t packet, const std::string& kind, const std::string& detail) {
  violations_.push_back({packet, kind, detail});
}

// Records every datagram, with an index counting all of them. Only the first kKeepPacketBytes
// records keep their wire and payload bytes. A packet whose header does not parse is recorded
// without any stream checks.
void PeerMediaReceiver::on_data(Bytes d, int64_t kernel_ns, int64_t steady_ns) {
  std::lock_guard<std::mutex> lk(mu_);
  PeerRtpPacket p;
  p.index = data_datagrams_++;
  p.kernel_ns = kernel_ns;
  p.steady_ns = steady_ns;
  p.wire_len = d.size();
  StreamState* s = current_locked();
  const bool keep = rtp_.size() < kKeepPacketBytes;
  if (!peer_parse_rtp_header(d.data(), d.size(), p.header)) {
    violation_locked(p.index, "bad_header", "datagram of " + std::to_string(d.size()) + " bytes");
    if (keep) p.wire = std::move(d);
    rtp_.push_back(std::move(p));
    cv_.notify_all();
    return;
  }
  if (s == nullptr) {
    violation_locked(p.index, "no_stream", "audio before any SETUP phase 2");
  } else {
    p.stream = s->setup.number;
    const PeerRtpHeader& h = p.header;
    if (!s->record_seen) violation_locked(p.index, "before_record", "seq=" + std::to_string(h.seq));
    if (s->torn_down) violation_locked(p.index, "after_teardown", "seq=" + std::to_string(h.seq));
    if (h.version != 2 || h.padding || h.extension || h.csrc_count != 0)
      violation_locked(p.index, "bad_header", "byte0 is not 0x80");
    if (h.payload_type != s->setup.payload_type)
      violation_locked(p.index, "payload_type",
                       "expected=" + std::to_string(s->setup.payload_type) + " got=" + std::to_string(h.payload_type));
    if (s->ssrc && *s->ssrc != h.ssrc)
      violation_locked(p.index, "ssrc_changed", "expected=" + std::to_string(*s->ssrc) + " got=" + std::to_string(h.ssrc));
    if (!s->ssrc) s->ssrc = h.ssrc;
    // The first packet after an anchor must match its seq and rtptime and carry the marker. The
    // anchor is then cleared; only an anchor set by a FLUSH allows the one extra marker packet.
    if (s->anchor) {
      if (h.seq != s->anchor->seq)
        violation_locked(p.index, "anchor_seq",
                         "expected=" + std::to_string(s->anchor->seq) + " got=" + std::to_string(h.seq));
      if (h.timestamp != s->anchor->rtptime)
        violation_locked(p.index, "anchor_timestamp",
                         "expected=" + std::to_string(s->anchor->rtptime) + " got=" + std::to_string(h.timestamp));
      if (!h.marker) violation_locked(p.index, "marker_missing", "seq=" + std::to_string(h.seq));
      s->flush_marker_rearm_allowed = s->anchor_from_flush;
      s->anchor.reset();
    } else if (s->have_prev) {
      const auto want_seq = static_cast<uint16_t>(s->prev_seq + 1);
      const uint32_t want_ts = s->prev_ts + s->setup.frames_per_packet;
      if (h.seq != want_seq)
        violation_locked(p.index, "seq_step", "expected=" + std::to_string(want_seq) + " got=" + std::to_string(h.seq));
      if (h.timestamp != want_ts)
        violation_locked(p.index, "timestamp_step",
                         "expected=" + std::to_string(want_ts) + " got=" + std::to_string(h.timestamp));
      if (h.marker && s->flush_marker_rearm_allowed)
        s->flush_marker_rearm_allowed = false;
      else if (h.marker)
        violation_locked(p.index, "marker_unexpected", "seq=" + std::to_string(h.seq));
    }
    // The previous seq and timestamp update even after a failed check, so one jump is flagged once
    // and does not cascade through later packets.
    s->have_prev = true;
    s->prev_seq = h.seq;
    s->prev_ts = h.timestamp;

    PeerOpenedAudio opened;
    std::string reason;
    // A packet that fails to open under the stream key is not checked for trailer or nonce, and is
    // not decoded.
    if (!peer_open_audio_packet(s->setup.stream_key, d.data(), d.size(), opened, reason)) {
      violation_locked(p.index, "open_failed", reason);
    } else {
      p.opened = true;
      p.trailer_is_seq = opened.trailer_is_seq;
      if (!opened.trailer_is_seq) violation_locked(p.index, "trailer", "seq=" + std::to_string(h.seq));
      // One nonce twice under one key gives away the XOR of two plaintexts
      // and the Poly1305 key; the counter only grows, so anything at or below
      // the highest one seen is a reuse or a replay.
      if (s->highest_nonce && opened.nonce_counter <= *s->highest_nonce)
        violation_locked(p.index, "nonce_not_increasing",
                         "nonce=" + std::to_string(opened.nonce_counter) +
                             " highest=" + std::to_string(*s->highest_nonce));
      else
        s->highest_nonce = opened.nonce_counter;
      // There is no decoder when the cookie was missing or did not open; begin_stream recorded the
      // reason in decoder_error. decode appends samples to the stream's pcm.
      if (s->decoder) {
        p.decoded_frames = s->decoder->decode(opened.payload, s->pcm, reason);
        if (p.decoded_frames < 0) violation_locked(p.index, "decode_failed", reason);
      }
      if (keep) p.payload = std::move(opened.payload);
    }
  }
  if (keep) p.wire = std::move(d);
  rtp_.push_back(std::move(p));
  cv_.notify_all();
}

void PeerMediaReceiver::on_control(Bytes d, int64_t kernel_ns, int64_t steady_ns, const std::string& via,
                                   const std::string& ip, uint16_t port) {
  std::lock_guard<std::mutex> lk(mu_);
  PeerControlPacket c;
  c.index = control_datagrams_++;
  c.kernel_ns = kernel_ns;
  c.steady_ns = steady_ns;
  c.via = via;
  c.from_ip = ip;
  c.from_port = port;
  c.bytes = std::move(d);
  // The payload type is the low 7 bits of the second byte; a datagram shorter than 2 bytes gets 0
  // and goes to other_control_.
  const uint8_t pt = c.bytes.size() >= 2 ? static_cast<uint8_t>(c.bytes[1] & 0x7F) : 0;
  // PT84 is only listed when it arrived on the control socket; the same type on an extra socket
  // goes to other_control_.
  if (pt == 84 && via == "control") {
    pt84_.push_back(std::move(c));
  } else if (pt == 86) {
    PeerPt86Reply r;
    r.parsed = peer_parse_pt86(c.bytes);
    StreamState* s = current_locked();
    PeerOpenedAudio opened;
    std::string reason;
    // inner_opened is false when there is no stream yet or the inner packet does not open under
    // the current stream key.
    r.inner_opened = s != nullptr &&
                     peer_open_audio_packet(s->setup.stream_key, r.parsed.inner.data(), r.parsed.inner.size(), opened,
                                            reason);
    r.packet = std::move(c);
    pt86_.push_back(std::move(r));
  } else {
    other_control_.push_back(std::move(c));
  }
  cv_.notify_all();
}

void PeerMediaReceiver::set_sender_timing(const std::string& sender_ip, uint16_t timing_port) {
  std::lock_guard<std::mutex> lk(mu_);
  sender_ip_ = sender_ip;
  sender_timing_port_ = timing_port;
}

// The decoder is opened before mu_ is taken. Its error goes into the setup, so streams() reports
// it. A sender_ip from the setup replaces any address set before.
void PeerMediaReceiver::begin_stream(PeerStreamSetup setup) {
  auto s = std::make_unique<StreamState>();
  s->setup = std::move(setup);
  if (s->setup.cookie.empty()) {
    s->setup.decoder_error = "SETUP phase 2 carried no ALAC cookie";
  } else {
    auto dec = std::make_unique<PeerAlacDecoder>();
    std::string reason;
    if (dec->open(s->setup.cookie, reason))
      s->decoder = std::move(dec);
    else
      s->setup.decoder_error = reason;
  }
  std::lock_guard<std::mutex> lk(mu_);
  if (!s->setup.sender_ip.empty()) sender_ip_ = s->setup.sender_ip;
  streams_.push_back(std::move(s));
  cv_.notify_all();
}

void PeerMediaReceiver::expect_record(const PeerRtpInfo& info) {
  // Draining first judges packets that are already queued under the state before this request; for
  // example, they are still flagged before_record.
  drain_data();
  std::lock_guard<std::mutex> lk(mu_);
  record_infos_.push_back(info);
  if (StreamState* s = current_locked()) {
    s->record_seen = true;
    // RTP-Info without both seq and rtptime marks the RECORD as seen but sets no anchor. The info
    // is still listed when there is no stream.
    if (info.present) {
      s->anchor = info;
      s->anchor_from_flush = false;
      s->flush_marker_rearm_allowed = false;
    }
  }
  cv_.notify_all();
}

void PeerMediaReceiver::expect_flush(const PeerRtpInfo& info) {
  drain_data();
  std::lock_guard<std::mutex> lk(mu_);
  flush_infos_.push_back(info);
  if (StreamState* s = current_locked(); s != nullptr && info.present) {
    s->anchor = info;
    // anchor_from_flush lets on_data accept the one extra marker packet that may follow this
    // anchor.
    s->anchor_from_flush = true;
    s->flush_marker_rearm_allowed = false;
  }
  cv_.notify_all();
}

void PeerMediaReceiver::note_teardown() {
  drain_data();
  std::lock_guard<std::mutex> lk(mu_);
  // Packets that arrive afterwards on this stream are flagged after_teardown.
  if (StreamState* s = current_locked()) s->torn_down = true;
  cv_.notify_all();
}

std::vector<PeerStreamSetup> PeerMediaReceiver::streams() const {
  std::lock_guard<std::mutex> lk(mu_);
  std::vector<PeerStreamSetup> out;
  for (const auto& s : streams_) out.push_back(s->setup);
  return out;
}

std::vector<PeerRtpPacket> PeerMediaReceiver::rtp_packets() const {
  std::lock_guard<std::mutex> lk(mu_);
  return rtp_;
}

bool PeerMediaReceiver::wait_for_rtp(std::size_t count, int timeout_ms) const {
  std::unique_lock<std::mutex> lk(mu_);
  return cv_.wait_for(lk, std::chrono::milliseconds(timeout_ms), [&] { return rtp_.size() >= count; });
}

std::vector<PeerViolation> PeerMediaReceiver::violations() const {
  std::lock_guard<std::mutex> lk(mu_);
  return violations_;
}

// stream 0 means the latest stream; any other value picks the newest stream with that number.
// Returns empty when nothing matches.
std::vector<int16_t> PeerMediaReceiver::decoded_pcm(int stream) const {
  std::lock_guard<std::mutex> lk(mu_);
  for (auto it = streams_.rbegin(); it != streams_.rend(); ++it)
    if (stream == 0 || (*it)->setup.number == stream) return (*it)->pcm;
  return {};
}

// Frames are samples divided by the channel count. Without a decoder, 2 channels are assumed, and
// a channel count of 0 never satisfies the wait.
bool PeerMediaReceiver::wait_for_decoded_frames(std::size_t frames, int timeout_ms) const {
  std::unique_lock<std::mutex> lk(mu_);
  return cv_.wait_for(lk, std::chrono::milliseconds(timeout_ms), [&] {
    if (streams_.empty()) return false;
    const auto& s = *streams_.back();
    const std::size_t ch = s.decoder ? static_cast<std::size_t>(s.decoder->channels()) : 2;
    return ch > 0 && s.pcm.size() / ch >= frames;
  });
}

std::vector<PeerRtpInfo> PeerMediaReceiver::record_infos() const {
  std::lock_guard<std::mutex> lk(mu_);
  return record_infos_;
}

std::vector<PeerRtpInfo> PeerMediaReceiver::flush_infos() const {
  std::lock_guard<std::mutex> lk(mu_);
  return flush_infos_;
}

std::vector<PeerControlPacket> PeerMediaReceiver::pt84_packets() const {
  std::lock_guard<std::mutex> lk(mu_);
  return pt84_;
}

bool PeerMediaReceiver::wait_for_pt84(std::size_t count, int timeout_ms) const {
  std::unique_lock<std::mutex> lk(mu_);
  return cv_.wait_for(lk, std::chrono::milliseconds(timeout_ms), [&] { return pt84_.size() >= count; });
}

std::vector<PeerPt86Reply> PeerMediaReceiver::pt86_replies() const {
  std::lock_guard<std::mutex> lk(mu_);
  return pt86_;
}

bool PeerMediaReceiver::wait_for_pt86(std::size_t count, int timeout_ms) const {
  std::unique_lock<std::mutex> lk(mu_);
  return cv_.wait_for(lk, std::chrono::milliseconds(timeout_ms), [&] { return pt86_.size() >= count; });
}

std::vector<PeerControlPacket> PeerMediaReceiver::other_control_packets() const {
  std::lock_guard<std::mutex> lk(mu_);
  return other_control_;
}

int PeerMediaReceiver::extra_socket_locked(Pt85Source source, bool timing, std::string& reason) {
  for (const auto& e : extras_)
    if (e.source == source && e.timing == timing) return e.fd;
  std::string ip = bind_ip_;
  uint16_t port = 0;
  if (source != Pt85Source::OtherPort) {
    if (!other_ip_.empty()) {
      ip = other_ip_;
    } else if (bind_ip_.find(':') != std::string::npos) {
      reason = "IPv6 loopback has no second address";
      return -1;
    } else {
      ip = bind_ip_ == "127.0.0.3" ? "127.0.0.4" : "127.0.0.3";
    }
    if (source == Pt85Source::OtherAddressSamePort) port = control_port_;
  }
  uint16_t bound = 0;
  const int fd = bind_udp(ip, port, bound, reason);
  if (fd >= 0) extras_.push_back({fd, source, timing});
  return fd;
}

bool PeerMediaReceiver::send_control_raw(const Bytes& datagram, Pt85Source source, std::string& reason) {
  std::lock_guard<std::mutex> lk(mu_);
  const StreamState* s = current_locked();
  // A current stream with a known sender control port, and a sender address, are needed before
  // anything is sent.
  if (s == nullptr || s->setup.sender_control_port == 0 || sender_ip_.empty()) {
    reason = "no sender control port known yet";
    return false;
  }
  const int fd = source == Pt85Source::ControlSocket ? control_fd_ : extra_socket_locked(source, false, reason);
  if (fd < 0) return false;
  sockaddr_storage to{};
  socklen_t len = 0;
  if (!make_addr(sender_ip_, s->setup.sender_control_port, to, len)) {
    reason = "bad sender address " + sender_ip_;
    return false;
  }
  const ssize_t n = sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), len);
  if (n != static_cast<ssize_t>(datagram.size())) {
    reason = std::string("sendto failed: ") + std::strerror(errno);
    return false;
  }
  return true;
}

bool PeerMediaReceiver::send_pt85(uint16_t first_seq, uint16_t count, const Pt85Options& options,
                                  std::string& reason) {
  uint16_t counter = 0;
  {
    std::lock_guard<std::mutex> lk(mu_);
    // The counter advances on every call, even when the send then fails.
    counter = pt85_counter_++;
  }
  return send_control_raw(peer_build_pt85(first_seq, count, options.length, options.marker, counter), options.source,
                          reason);
}

PeerTimingExchange PeerMediaReceiver::timing_request(uint16_t seq, int timeout_ms, TimingSource source) {
  // Builds a request stamped with the current NTP time and hands it to timing_exchange.
  return timing_exchange(peer_build_timing_request(seq, 0x51A7C0DEu + seq, peer_ntp_now()), timeout_ms, source);
}

// mu_ is held from the checks through the send; wait_for releases it so the loop can append
// replies. before is taken before sending, so entries already queued are ignored. Every failure
// returns with reason set and replied false. peer_check_timing_reply gets both the send and the
// receive NTP times.
PeerTimingExchange PeerMediaReceiver::timing_exchange(const Bytes& datagram, int timeout_ms, TimingSource source) {
  PeerTimingExchange x;
  x.request = datagram;
  std::unique_lock<std::mutex> lk(mu_);
  if (sender_timing_port_ == 0 || sender_ip_.empty()) {
    x.reason = "no sender timing port known yet";
    return x;
  }
  sockaddr_storage to{};
  socklen_t len = 0;
  if (!make_addr(sender_ip_, sender_timing_port_, to, len)) {
    x.reason = "bad sender address " + sender_ip_;
    return x;
  }
  const bool other = source == TimingSource::OtherAddress;
  const int fd = other ? extra_socket_locked(Pt85Source::OtherAddress, true, x.reason) : timing_fd_;
  if (fd < 0) return x;
  // Only a reply that reaches the socket the request left from counts.
  const auto reply_at = [&](std::size_t from) {
    for (std::size_t i = from; i < timing_rx_.size(); ++i)
      if (timing_rx_[i].other_address == other) return i;
    return timing_rx_.size();
  };
  const std::size_t before = timing_rx_.size();
  const uint64_t sent_ntp = peer_ntp_now();
  if (sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), len) !=
      static_cast<ssize_t>(datagram.size())) {
    x.reason = std::string("sendto failed: ") + std::strerror(errno);
    return x;
  }
  if (!cv_.wait_for(lk, std::chrono::milliseconds(timeout_ms), [&] { return reply_at(before) < timing_rx_.size(); })) {
    x.reason = "no reply";
    return x;
  }
  x.replied = true;
  x.reply = timing_rx_[reply_at(before)].bytes;
  x.ok = peer_check_timing_reply(x.request, x.reply, sent_ntp, peer_ntp_now(), x.reason);
  return x;
}

}  // namespace qov::testpeer
