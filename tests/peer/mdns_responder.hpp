#pragma once
// A small multicast DNS responder for tests (RFC 6762 / RFC 6763), written
// on its own from the RFCs: it shares no code with the sender's browser. It
// answers PTR, SRV, TXT, A and AAAA questions for the AirPlay, RAOP and
// companion-link services of a few made-up receivers, over IPv4 and IPv6,
// records every query it hears (with its arrival time) and can be told to
// send malformed answers before the good ones.
//
// It must only ever run inside a network namespace the test made itself.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qov::test {

struct FakeReceiver {
  std::string name;         // instance name, e.g. "Kitchen"
  std::string device_id;    // "AA:BB:CC:DD:EE:01"; the RAOP instance uses its 12 hex digits
  std::string host;         // SRV target, e.g. "kitchen.local"
  std::vector<std::string> ipv4;
  std::vector<std::string> ipv6;  // without scope
  uint16_t airplay_port = 7000;
  uint16_t raop_port = 7000;
  uint16_t companion_port = 0;  // 0: no companion-link service
  std::map<std::string, std::string> airplay_txt;  // "deviceid" is added
  std::map<std::string, std::string> raop_txt;
};

enum class MalformedMode {
  none,
  compression_loop,   // an answer whose owner name is a pointer to itself
  truncated_record,   // a packet cut in the middle of a record header
  length_past_end,    // an RDLENGTH that runs past the end of the datagram
  bad_txt_length,     // a TXT string length that passes the RDLENGTH
};

struct HeardQuery {
  std::chrono::steady_clock::time_point at;
  std::string family;  // "ipv4" or "ipv6"
  bool qu = false;     // unicast-response bit of the first question
  std::vector<std::pair<std::string, uint16_t>> questions;
};

struct ResponderOptions {
  std::vector<FakeReceiver> receivers;
  // Answer a PTR question with the SRV, TXT and address records as well.
  bool volunteer_additionals = false;
  MalformedMode malformed = MalformedMode::none;
  // IPv6 interface indexes to join FF02::FB on; empty: IPv4 only.
  std::vector<unsigned> ipv6_ifindexes;
};

class MdnsTestResponder {
 public:
  explicit MdnsTestResponder(ResponderOptions options);
  ~MdnsTestResponder();
  MdnsTestResponder(const MdnsTestResponder&) = delete;
  MdnsTestResponder& operator=(const MdnsTestResponder&) = delete;

  // Binds port 5353 on both families, joins the groups and starts the
  // answering thread. False with a reason when the IPv4 side cannot start.
  bool start(std::string& reason);
  void stop();

  std::vector<HeardQuery> heard() const;
  uint64_t answers_sent() const { return answers_sent_.load(); }
  uint64_t malformed_sent() const { return malformed_sent_.load(); }

 private:
  void run();
  void handle(int tx, bool v6, const uint8_t* data, std::size_t len, const void* from, unsigned from_len);

  ResponderOptions options_;
  int fd4_ = -1;
  int fd6_ = -1;
  int tx4_ = -1;
  int tx6_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<HeardQuery> heard_;
  std::atomic<uint64_t> answers_sent_{0};
  std::atomic<uint64_t> malformed_sent_{0};
};

// Name helpers of the responder, exposed for its own tests.
std::vector<uint8_t> responder_encode_name(const std::string& dotted);
// Reads a name at off with pointers (bounded); false on any malformation.
bool responder_read_name(const uint8_t* data, std::size_t len, std::size_t& off, std::string& out);

}  // namespace qov::test
