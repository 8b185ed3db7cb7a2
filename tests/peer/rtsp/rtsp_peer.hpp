#pragma once
// A loopback AirPlay receiver for end-to-end tests: an RTSP/1.0 server that
// answers GET /info with a binary property list, runs the receiver side of
// transient pair-setup with its own SRP, TLV8 and frame code, then reads and
// answers encrypted requests: SETUP phase 1 (event and timing ports), the
// event connection, SETUP phase 2 (data and control ports, keeping the stream
// key and the ALAC cookie), RECORD, SET_PARAMETER, POST /feedback, FLUSH and
// TEARDOWN. Its media side (media()) receives, opens, checks and decodes the
// RTP audio and speaks the control and timing ports; its event side
// (event_channel()) holds the encrypted event connection. It records every
// request it sees and can be told to misbehave in the ways a real receiver or
// network does.
//
// A test may replace any answer with set_handler (its handler then decides
// alone) or adjust the receiver's own answer with set_answer_editor.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "peer/rtsp/peer_event_channel.hpp"
#include "peer/rtsp/peer_media_receiver.hpp"
#include "peer/rtsp/peer_rtsp_message.hpp"

namespace qov::testpeer {

// What the receiver puts into its M4 answer.
enum class M4Proof { Correct, Wrong, Missing };

// A scripted answer for one stage (RecordedRequest::stage): its status, what
// happens to the connection, and which occurrences of the stage it hits
// (counted per stage over the receiver's life, from 1).
struct StageFault {
  int status = 0;      // 0: the receiver's usual status
  std::string reason;  // "" : the standard phrase of the status
  PeerAction action = PeerAction::Answer;
  int delay_ms = 0;    // wait this long before answering
  int trickle_bytes_per_s = 0;  // > 0: the answer leaves slowly, at about this rate
  int first = 1;       // first occurrence it applies to
  int count = 0;       // occurrences from there; 0: every later one

  static StageFault with_status(int s) {
    StageFault f;
    f.status = s;
    return f;
  }
  static StageFault trickled(int bytes_per_s) {
    StageFault f;
    f.trickle_bytes_per_s = bytes_per_s;
    return f;
  }
  static StageFault with_action(PeerAction a) {
    StageFault f;
    f.action = a;
    return f;
  }
  // Only occurrences first .. first + count - 1.
  StageFault only(int first_occurrence, int occurrences) const {
    StageFault f = *this;
    f.first = first_occurrence;
    f.count = occurrences;
    return f;
  }
};

// Misbehaviour switches. A "request key" names a request as
// "<METHOD> <URI>", for pair-setup followed by " state=<n>" of its M1 (1) or
// M3 (3); an empty key never matches. Each switch fires on every matching
// request.
struct PeerFaults {
  std::string close_before_answer;  // close the connection instead of answering
  std::string answer_late;          // sleep late_ms before answering
  int late_ms = 0;
  // Pair-setup answers.
  M4Proof m4_proof = M4Proof::Correct;
  int m2_state = 2;
  int m4_state = 4;
  int m2_error_code = -1;  // add an error item (type 7) with this code to M2 when >= 0
  int m4_error_code = -1;  // the same for M4
  // Write this text as the Content-Length of the answer to the matching
  // request (plain or encrypted); the body stays as it is. After a plain
  // answer so marked the peer closes the connection.
  std::string content_length_override_at;
  std::string content_length_text;
  std::string garbage_frame;  // answer with a frame of random bytes
  std::string bad_tag;        // answer with a properly sealed frame, one tag byte flipped

  // Per stage: "SETUP2" -> {453}, "RECORD" -> {201}, "RECORD" ->
  // {0, "", ResetAfterAnswer}, "FEEDBACK" -> {0, "", Silent} or {404},
  // "FLUSH" -> {500}, ...
  std::map<std::string, StageFault> stages;
  bool setup2_zero_ports = false;  // SETUP phase 2 answers dataPort 0 and controlPort 0
  bool event_port_closed = false;  // SETUP phase 1 names a port where connects are refused
  std::string info_device_id;      // GET /info reports this deviceID instead of the configured one
};

struct PeerConfig {
  std::string bind_ip = "127.0.0.2";  // a loopback address: 127.0.0.0/8 or ::1
  // The receiver's other address, which the other-address PT85 and timing
  // sources send from: empty for 127.0.0.3 (127.0.0.4 when bind_ip is
  // 127.0.0.3; none for ::1). For IPv4 in 127.0.0.0/8; for IPv6 an address
  // the test has put on loopback in a network namespace of its own.
  std::string other_ip;
  uint16_t port = 0;                  // 0: an ephemeral port
  std::string pin = "4826";           // the PIN the receiver expects
  std::string device_id = "5A:3C:71:0E:9B:D4";
  std::string name = "qoVASK Loopback Receiver";
  std::string model = "QovLoopback1,1";
  uint64_t features = 0x1C340405F8A00ULL;
  std::string source_version = "366.0";
  // Sent as "Session" with every answer after pairing when not empty.
  std::string session_header;
  // Encrypted answers and event messages go out in frames of at most this
  // many plaintext bytes, as receivers send them.
  std::size_t max_frame_plaintext = 1024;
  uint64_t stream_id = 0x5EC0A11D00000001ULL;  // answered as "streamID" in SETUP phase 2
  PeerFaults faults;
};

class RtspTestPeer;

// The receiver's view of one control connection.
struct PeerConnection {
  int number = 0;
  bool paired = false;
  std::string pairing_error;  // why pairing did not complete, when it did not
  // Free slot for the handlers of later stages.
  std::shared_ptr<void> extension;
};

using PeerHandler = std::function<PeerResponse(const RecordedRequest&, PeerConnection&)>;
// Sees the receiver's own answer to every request and may change it.
using PeerAnswerEditor = std::function<void(const RecordedRequest&, PeerResponse&)>;

class RtspTestPeer {
 public:
  explicit RtspTestPeer(PeerConfig config);
  ~RtspTestPeer();
  RtspTestPeer(const RtspTestPeer&) = delete;
  RtspTestPeer& operator=(const RtspTestPeer&) = delete;

  // Binds, listens and starts accepting.
  bool start(std::string& reason);
  // Stops accepting, ends every connection and joins every thread.
  void stop();

  uint16_t port() const { return port_; }
  const std::string& bind_ip() const { return config_.bind_ip; }

  // Handlers for requests other than pair-setup, matched by method and exact
  // URI; "*" as URI matches any. Plain and encrypted requests share them. A
  // handler replaces the receiver's own answer for what it matches.
  void set_handler(const std::string& method, const std::string& uri, PeerHandler handler);
  void set_answer_editor(PeerAnswerEditor editor);

  // The UDP side (RTP, control and timing ports) and the event port.
  PeerMediaReceiver& media() { return media_; }
  const PeerMediaReceiver& media() const { return media_; }
  PeerEventChannel& event_channel() { return event_; }
  const PeerEventChannel& event_channel() const { return event_; }

  // Every request seen so far, in arrival order.
  std::vector<RecordedRequest> requests() const;
  // Waits until at least count requests were seen or the wait ran out.
  bool wait_for_requests(std::size_t count, int timeout_ms) const;
  // Requests of one stage, in arrival order.
  std::vector<RecordedRequest> requests_of(const std::string& stage) const;
  // Events of the receiver itself ("accepted connection=1", "paired
  // connection=1", "pairing_failed connection=1 reason=...", "request
  // connection=1 stage=SETUP1", "event_connected number=1", "closed
  // connection=1"), in order: the wire order of the whole session.
  std::vector<std::string> events() const;
  bool wait_for_event(const std::string& prefix, int timeout_ms) const;
  // Connections accepted so far.
  int connections() const;
  // Session keys K of the pairings that completed, so tests can prove that
  // no log line carries them.
  std::vector<Bytes> session_keys() const;

  // The GET /info body this receiver sends.
  Bytes info_body() const;

 private:
  void accept_loop();
  void serve(int fd, int number);
  void note(const std::string& event);
  std::optional<PeerHandler> handler_for(const RecordedRequest& req) const;
  PeerResponse receiver_answer(const RecordedRequest& req, PeerConnection& conn, const Bytes& session_key,
                               const std::string& sender_ip);
  std::optional<StageFault> stage_fault(const std::string& stage);

  PeerConfig config_;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread accept_thread_;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::thread> conn_threads_;
  std::vector<int> conn_fds_;
  std::vector<RecordedRequest> requests_;
  std::vector<std::string> events_;
  std::vector<Bytes> session_keys_;
  std::map<std::pair<std::string, std::string>, PeerHandler> handlers_;
  PeerAnswerEditor editor_;
  std::map<std::string, int> stage_counts_;
  int accepted_ = 0;
  int streams_set_up_ = 0;

  PeerMediaReceiver media_;
  PeerEventChannel event_;
};

}  // namespace qov::testpeer
