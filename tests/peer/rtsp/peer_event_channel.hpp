#pragma once
// The receiver's event port: a TCP listener whose port SETUP phase 1 names.
// The sender connects once per session; from then on both sides speak RTSP in
// ChaCha20-Poly1305 frames under the Events keys of the pairing (HKDF-SHA-512
// of K, salt "Events-Salt"; the receiver writes with "Events-Write-Encryption-
// Key" and reads with "Events-Read-Encryption-Key"). The receiver sends its
// requests here; the sender answers each.
//
// Also offers a port where connections are refused, for the "event port
// closed" fault.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "peer/rtsp/peer_frame_cipher.hpp"

namespace qov::testpeer {

class PeerEventChannel {
 public:
  // note gets one line per connection event ("event_connected number=1", ...).
  PeerEventChannel(std::string bind_ip, std::size_t max_frame, std::function<void(const std::string&)> note);
  ~PeerEventChannel();
  PeerEventChannel(const PeerEventChannel&) = delete;
  PeerEventChannel& operator=(const PeerEventChannel&) = delete;

  bool start(std::string& reason);
  void stop();
  uint16_t port() const { return port_; }
  // A bound port that listens to nothing: connects are refused.
  uint16_t closed_port() const { return closed_port_; }

  // The pairing key of the session whose SETUP phase 1 named this port; the
  // next connection speaks under it. Without a key a connection is accepted
  // and held but nothing can be opened on it.
  void arm(const Bytes& session_key);

  int connections() const;
  bool wait_for_connections(int count, int timeout_ms) const;
  // True while the latest connection is open from the sender's side.
  bool connected() const;
  // Waits until the latest connection has been closed by the sender (or broke).
  bool wait_for_close(int timeout_ms) const;
  // Why the latest connection ended: "", "peer_eof", "frame_open_failed", ...
  std::string end_reason() const;

  // Seals text in frames of at most max_frame bytes and sends it.
  bool send_message(const std::string& text, std::string& reason);
  // Raw bytes on the connection (a zero-length frame, garbage, ...).
  bool send_raw(const Bytes& bytes, std::string& reason);
  // Plaintexts of the frames the sender sent on the latest connection, in order.
  std::vector<std::string> received() const;
  bool wait_for_received(std::size_t count, int timeout_ms) const;
  // Closes the latest connection from the receiver's side.
  void close_connection();
  // Accepts a connection that already waits in the listen queue. The RTSP
  // side calls it before it records a request, so a sender that connected
  // its event channel before sending the request is seen in that order,
  // however the loop thread happens to be scheduled.
  void take_pending();

 private:
  void loop();
  void accept_pending_locked();
  void read_available_locked();
  void end_locked(const std::string& reason);

  const std::string bind_ip_;
  const std::size_t max_frame_;
  std::function<void(const std::string&)> note_;
  int listen_fd_ = -1;
  int closed_fd_ = -1;
  uint16_t port_ = 0;
  uint16_t closed_port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;

  // Guards the connection, its cipher and the records.
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  // Guards listen_fd_ against stop() and orders accepts with their notes.
  std::mutex accept_mu_;
  Bytes armed_key_;
  int conn_fd_ = -1;
  int accepted_ = 0;
  bool open_ = false;
  std::string end_reason_;
  std::unique_ptr<PeerFrameCipher> cipher_;
  Bytes inbox_;
  std::vector<std::string> received_;
};

}  // namespace qov::testpeer
