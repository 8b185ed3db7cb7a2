#pragma once
// The UDP side of the loopback test receiver: the data port that takes the
// sealed RTP audio, the control port that takes PT84 time-sync packets and
// PT86 retransmit replies and sends PT85 requests, and the timing port from
// which timing requests go to the sender. One thread reads every socket and
// stamps each datagram with the kernel's receive time (SO_TIMESTAMPNS).
//
// The RTSP side tells it what SETUP phase 2 announced (stream key, cookie,
// the sender's control port), what RECORD and FLUSH announced (RTP-Info), and
// the tests read what arrived: every packet, the rule breaks found, the
// decoded PCM. All queries are thread-safe; waits take a deadline.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "peer/rtsp/peer_alac_decoder.hpp"
#include "peer/rtsp/peer_plist.hpp"
#include "peer/rtsp/peer_rtp_packets.hpp"

namespace qov::testpeer {

// "seq=<n>;rtptime=<n>" as RECORD and FLUSH carry it.
struct PeerRtpInfo {
  bool present = false;
  uint16_t seq = 0;
  uint32_t rtptime = 0;
  std::string text;  // the header value as received
};
// False (present stays false) when the text lacks seq or rtptime or holds a
// number out of range.
bool peer_parse_rtp_info(const std::string& text, PeerRtpInfo& out);

// What one accepted SETUP phase 2 announced.
struct PeerStreamSetup {
  int number = 0;      // 1 for the first stream of the receiver's life
  int connection = 0;  // the RTSP connection that set it up
  PeerPlist stream;    // the first dictionary of "streams", keys in written order
  Bytes stream_key;    // "shk"
  Bytes cookie;        // "asc"
  uint16_t sender_control_port = 0;  // "controlPort"
  uint32_t frames_per_packet = 352;  // "spf", 352 when absent
  uint8_t payload_type = 96;         // 103 for a type 103 stream, else 96
  std::string sender_ip;             // the sender's address on the RTSP connection
  uint64_t stream_id = 0;            // what the receiver answered
  std::string decoder_error;         // why no PCM is decoded, when none is
};

struct PeerRtpPacket {
  int stream = 0;          // number of the stream it arrived under, 0 before any
  std::size_t index = 0;   // position among all datagrams of the data port
  int64_t kernel_ns = 0;   // kernel receive time, CLOCK_REALTIME ns; 0 when none
  int64_t steady_ns = 0;   // steady clock when the receiver read it
  std::size_t wire_len = 0;
  Bytes wire;              // the datagram (kept for the first packets only)
  PeerRtpHeader header;
  bool opened = false;     // authenticated under the stream key
  bool trailer_is_seq = false;
  Bytes payload;           // the ALAC access unit (kept like wire)
  int decoded_frames = 0;  // frames the decoder produced, -1 on a decode failure
};

// One break of the stream rules, tied to the packet that showed it. Kinds:
// "no_stream", "before_record", "bad_header", "payload_type", "ssrc_changed",
// "anchor_seq", "anchor_timestamp", "marker_missing", "marker_unexpected",
// "seq_step", "timestamp_step", "trailer" (its low 16 bits are not seq),
// "nonce_not_increasing" (the trailer is not above every earlier one of the
// stream key: a reused nonce), "open_failed", "decode_failed",
// "after_teardown".
struct PeerViolation {
  std::size_t packet = 0;  // PeerRtpPacket::index
  std::string kind;
  std::string detail;
};

// A datagram on the control port or on one of the extra PT85 sockets.
struct PeerControlPacket {
  std::size_t index = 0;  // position among all datagrams of these sockets
  int64_t kernel_ns = 0;
  int64_t steady_ns = 0;
  std::string via;        // "control", "other_port" or "other_address"
  std::string from_ip;
  uint16_t from_port = 0;
  Bytes bytes;
};

struct PeerPt86Reply {
  PeerControlPacket packet;
  PeerPt86 parsed;
  bool inner_opened = false;  // the wrapped packet authenticates under the stream key
};

// Where a PT85 request leaves from. The control socket is the receiver's own
// control port; the others are fresh sockets: the same address on another
// port, the receiver's other address (PeerConfig::other_ip; by default
// 127.0.0.3, or 127.0.0.4 when the receiver is 127.0.0.3, and none for ::1)
// on any port, or that other address on the control port's number.
enum class Pt85Source { ControlSocket, OtherPort, OtherAddress, OtherAddressSamePort };

// Where a timing request leaves from: the timing socket, or a fresh socket
// on the other address (as for PT85), where its reply is awaited.
enum class TimingSource { TimingSocket, OtherAddress };

struct Pt85Options {
  std::size_t length = 8;  // 8 as receivers send it; 10, 12, 7 ... for the shape tests
  bool marker = true;
  Pt85Source source = Pt85Source::ControlSocket;
};

struct PeerTimingExchange {
  Bytes request;
  Bytes reply;            // empty when none came before the deadline
  bool replied = false;
  bool ok = false;        // the reply passed peer_check_timing_reply
  std::string reason;     // why not, when not
};

class PeerMediaReceiver {
 public:
  // other_ip: see PeerConfig::other_ip.
  explicit PeerMediaReceiver(std::string bind_ip, std::string other_ip = "");
  ~PeerMediaReceiver();
  PeerMediaReceiver(const PeerMediaReceiver&) = delete;
  PeerMediaReceiver& operator=(const PeerMediaReceiver&) = delete;

  bool start(std::string& reason);
  void stop();
  uint16_t data_port() const { return data_port_; }
  uint16_t control_port() const { return control_port_; }
  uint16_t timing_port() const { return timing_port_; }

  // From the RTSP side.
  void set_sender_timing(const std::string& sender_ip, uint16_t timing_port);
  // A new stream: later packets are checked and decoded against it.
  void begin_stream(PeerStreamSetup setup);
  void expect_record(const PeerRtpInfo& info);
  void expect_flush(const PeerRtpInfo& info);
  void note_teardown();

  // Queries.
  std::vector<PeerStreamSetup> streams() const;
  std::vector<PeerRtpPacket> rtp_packets() const;
  bool wait_for_rtp(std::size_t count, int timeout_ms) const;
  std::vector<PeerViolation> violations() const;
  // Interleaved 16-bit PCM decoded from the latest stream (or stream number n).
  std::vector<int16_t> decoded_pcm(int stream = 0) const;
  bool wait_for_decoded_frames(std::size_t frames, int timeout_ms) const;
  std::vector<PeerRtpInfo> record_infos() const;
  std::vector<PeerRtpInfo> flush_infos() const;
  std::vector<PeerControlPacket> pt84_packets() const;
  bool wait_for_pt84(std::size_t count, int timeout_ms) const;
  std::vector<PeerPt86Reply> pt86_replies() const;
  bool wait_for_pt86(std::size_t count, int timeout_ms) const;
  // Everything else that reached the control port or an extra socket.
  std::vector<PeerControlPacket> other_control_packets() const;

  // Commands.
  // Sends one PT85 request to the sender's control port (from SETUP phase 2)
  // at the sender's address.
  bool send_pt85(uint16_t first_seq, uint16_t count, const Pt85Options& options, std::string& reason);
  // Sends raw bytes from the chosen socket to the sender's control port.
  bool send_control_raw(const Bytes& datagram, Pt85Source source, std::string& reason);
  // Sends a 0x80 0xD2 timing request from the timing port (or the other
  // address) to the sender's timing port (from SETUP phase 1) and waits for
  // one reply on the socket it left from.
  PeerTimingExchange timing_request(uint16_t seq, int timeout_ms,
                                    TimingSource source = TimingSource::TimingSocket);
  // Any datagram to the sender's timing port, and the reply if one comes.
  PeerTimingExchange timing_exchange(const Bytes& datagram, int timeout_ms,
                                     TimingSource source = TimingSource::TimingSocket);

 private:
  struct StreamState;
  struct Extra {
    int fd = -1;
    Pt85Source source = Pt85Source::OtherPort;
    bool timing = false;  // a timing socket: its datagrams are timing replies
  };
  struct TimingReply {
    bool other_address = false;  // reached the other-address timing socket
    Bytes bytes;
  };
  void loop();
  // Takes every datagram the data socket holds. RECORD, FLUSH and TEARDOWN
  // call it first: audio the sender sent before such a request belongs
  // before it, even when the reading thread has not come to it yet.
  void drain_data();
  void on_data(Bytes d, int64_t kernel_ns, int64_t steady_ns);
  void on_control(Bytes d, int64_t kernel_ns, int64_t steady_ns, const std::string& via, const std::string& ip,
                  uint16_t port);
  void violation_locked(std::size_t packet, const std::string& kind, const std::string& detail);
  int extra_socket_locked(Pt85Source source, bool timing, std::string& reason);
  StreamState* current_locked();

  const std::string bind_ip_;
  const std::string other_ip_;
  int data_fd_ = -1;
  int control_fd_ = -1;
  int timing_fd_ = -1;
  uint16_t data_port_ = 0;
  uint16_t control_port_ = 0;
  uint16_t timing_port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;

  // Held while datagrams are taken from the data socket and checked, so they
  // are checked in the order they were read.
  std::mutex data_read_mu_;
  // Guards every record below and the stream states.
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Extra> extras_;
  std::string sender_ip_;
  uint16_t sender_timing_port_ = 0;
  std::vector<std::unique_ptr<StreamState>> streams_;
  std::vector<PeerRtpPacket> rtp_;
  std::size_t data_datagrams_ = 0;
  std::size_t control_datagrams_ = 0;
  std::vector<PeerViolation> violations_;
  std::vector<PeerRtpInfo> record_infos_;
  std::vector<PeerRtpInfo> flush_infos_;
  std::vector<PeerControlPacket> pt84_;
  std::vector<PeerPt86Reply> pt86_;
  std::vector<PeerControlPacket> other_control_;
  std::vector<TimingReply> timing_rx_;
  uint16_t pt85_counter_ = 0x7A01;
};

}  // namespace qov::testpeer
