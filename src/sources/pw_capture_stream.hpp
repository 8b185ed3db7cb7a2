#pragma once
// The PipeWire capture stream of one live capture: built on the capture's
// connection, its three callbacks only unpack PipeWire's events and hand them
// to the plain rules of capture_ring.hpp.
#include <cstdint>
#include <string>

struct pw_stream;
struct spa_hook;

namespace qov {

class PipeWireConnection;
struct PipeWireCaptureData;

// The latency the capture stream asks of the graph: blocks at most 21.3 ms
// apart. Without it the graph follows the other clients, and a player that
// asks for a long latency (pw-play, many music players) moves it to 2048
// frames, 42.7 ms between blocks: longer than the gap primer's 35 ms stall
// bridge, which would then put dither between every two blocks of music.
// 1024 frames at 48 kHz is PipeWire's usual quantum, so asking it never
// makes the desktop's graph run faster than its default.
inline constexpr const char* kCaptureNodeLatency = "1024/48000";

struct CaptureStreamOptions {
  bool managed = false;        // reading a pw-loopback node rather than a sink's monitor
  std::string target;          // target.object; empty = let the session manager choose
  bool allow_reconnect = true;
  uint32_t graph_rate = 44100;  // the rate asked of PipeWire
};

class PipeWireCaptureStream {
 public:
  PipeWireCaptureStream(PipeWireConnection& connection, PipeWireCaptureData& data);
  ~PipeWireCaptureStream();
  PipeWireCaptureStream(const PipeWireCaptureStream&) = delete;
  PipeWireCaptureStream& operator=(const PipeWireCaptureStream&) = delete;

  // With the loop locked: builds the properties and the format, creates the
  // stream and connects it (input, any target id, autoconnect, mapped
  // buffers, process callback on the real-time thread). False with the
  // failing step's text.
  bool connect_locked(const CaptureStreamOptions& options, std::string& reason);

  // Destroys the stream; the connection's loop must be stopped (or locked).
  void destroy();

 private:
  friend struct CaptureStreamEvents;

  PipeWireConnection& connection_;
  PipeWireCaptureData& data_;
  pw_stream* stream_ = nullptr;
  spa_hook* listener_ = nullptr;
};

}  // namespace qov
