#pragma once
// Helpers of the tests that run beside the private PipeWire daemon of
// with_pipewire.sh: tone files made by ffmpeg, players, a line collector and
// the tone analysis (Goertzel power and RMS), all independent of the code
// under test.
#include <algorithm>
#include <functional>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/process_spawn.hpp"

namespace qov::test {

inline std::string env_or_empty(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::string(v) : std::string();
}

// The daemon wrapper's sinks; empty when the test was not started by it.
inline std::string sink_a() { return env_or_empty("QOV_TEST_SINK_A"); }
inline std::string sink_b() { return env_or_empty("QOV_TEST_SINK_B"); }

// Interleaved stereo s16 samples of a WAV file made by ffmpeg (PCM, 16 bit).
inline std::vector<int16_t> read_wav_s16(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::size_t pos = 12;
  while (pos + 8 <= bytes.size()) {
    const uint32_t size = static_cast<uint8_t>(bytes[pos + 4]) | (static_cast<uint8_t>(bytes[pos + 5]) << 8) |
                          (static_cast<uint8_t>(bytes[pos + 6]) << 16) |
                          (static_cast<uint32_t>(static_cast<uint8_t>(bytes[pos + 7])) << 24);
    if (std::string(&bytes[pos], 4) == "data") {
      const std::size_t n = std::min<std::size_t>(size, bytes.size() - pos - 8) / 2;
      std::vector<int16_t> out(n);
      for (std::size_t i = 0; i < n; ++i) {
        out[i] = static_cast<int16_t>(static_cast<uint8_t>(bytes[pos + 8 + 2 * i]) |
                                      (static_cast<uint8_t>(bytes[pos + 9 + 2 * i]) << 8));
      }
      return out;
    }
    pos += 8 + size + (size & 1u);
  }
  return {};
}

// A stereo 16-bit tone file at 48000 Hz made by ffmpeg's sine source (peak
// amplitude 1/8 of full scale) raised by `volume`.
inline std::string make_tone_file(const std::string& dir, int hz, double volume, int seconds) {
  const std::string path = dir + "/tone_" + std::to_string(hz) + ".wav";
  const CapturedOutput out = run_and_capture(
      {"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
       "sine=frequency=" + std::to_string(hz) + ":sample_rate=48000:duration=" + std::to_string(seconds), "-af",
       "volume=" + std::to_string(volume), "-ac", "2", "-c:a", "pcm_s16le", path},
      std::chrono::seconds(60));
  if (!out.started || out.timed_out || !WIFEXITED(out.wait_status) || WEXITSTATUS(out.wait_status) != 0) return {};
  return path;
}

// Plays a file into a sink with pw-play until stopped.
struct Player {
  SpawnedProcess process;
  bool start(const std::string& sink, const std::string& file) {
    SpawnRequest req;
    req.argv = {"pw-play", "--target", sink, file};
    req.stdin_mode = SpawnStdio::DevNull;
    std::string reason;
    return process.start(req, reason);
  }
};

// What an independent recorder hears of a sink: pw-record on the sink's
// monitor until its file holds `length` of audio (44100 Hz stereo s16), read
// back from its file. The recorder's own start and link are not counted, so a
// slow start on a loaded machine gives as much audio; after 30 s more it
// stops with what it has. Empty when the recorder could not run.
inline std::vector<int16_t> record_sink_monitor(const std::string& dir, const std::string& sink,
                                                std::chrono::milliseconds length) {
  static std::atomic<int> counter{0};
  const std::string path = dir + "/recorded_" + std::to_string(++counter) + ".wav";
  SpawnRequest req;
  req.argv = {"pw-record", "-P", "{ stream.capture.sink=true }", "--target", sink, "--rate", "44100",
              "--channels", "2", "--format", "s16", path};
  req.stdin_mode = SpawnStdio::DevNull;
  SpawnedProcess recorder;
  std::string reason;
  if (!recorder.start(req, reason)) return {};
  const auto wanted = static_cast<std::uintmax_t>(44 + length.count() * 441 / 10 * 4);
  const auto until = std::chrono::steady_clock::now() + length + std::chrono::seconds(30);
  std::error_code ec;
  while (std::chrono::steady_clock::now() < until) {
    const std::uintmax_t size = std::filesystem::file_size(path, ec);
    if (!ec && size >= wanted) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // pw-record closes its file (and writes the WAV sizes) on SIGINT.
  recorder.signal_group(SIGINT);
  if (!recorder.wait_for_exit(std::chrono::seconds(10))) recorder.kill_and_reap();
  return read_wav_s16(path);
}

// What the daemon says of its nodes and links, for a failure message: the
// links with their ports, and each object's name, state and error.
inline std::string graph_state_text() {
  std::string out = "pw-link -l:\n" + run_and_capture({"pw-link", "-l"}, std::chrono::seconds(10)).output;
  out += "pw-dump (names, states, errors):\n";
  const std::string dump = run_and_capture({"pw-dump"}, std::chrono::seconds(10)).output;
  std::size_t at = 0;
  while (at < dump.size()) {
    std::size_t end = dump.find('\n', at);
    if (end == std::string::npos) end = dump.size();
    const std::string line = dump.substr(at, end - at);
    for (const char* key : {"\"id\":", "\"type\":", "\"node.name\"", "\"state\":", "\"error\":",
                            "\"output-node-id\"", "\"input-node-id\"", "\"node.driver\"", "\"media.class\""}) {
      if (line.find(key) != std::string::npos) {
        out += line + "\n";
        break;
      }
    }
    at = end + 1;
  }
  return out;
}

// Collects the capture's log lines (the logger may be called from two threads).
struct LineCollector {
  std::mutex mu;
  std::vector<std::string> lines;
  std::function<void(const std::string&)> logger() {
    return [this](const std::string& line) {
      std::lock_guard<std::mutex> lock(mu);
      lines.push_back(line);
    };
  }
  // The first line holding `needle`, empty when none.
  std::string find(const std::string& needle) {
    std::lock_guard<std::mutex> lock(mu);
    for (const auto& l : lines) {
      if (l.find(needle) != std::string::npos) return l;
    }
    return {};
  }
  std::string all() {
    std::lock_guard<std::mutex> lock(mu);
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
  }
};

// Power of one frequency in the left channel (Goertzel), normalised so a full
// scale sine at that frequency gives about 0.25.
inline double goertzel_power(const std::vector<int16_t>& stereo, double hz, double rate) {
  const std::size_t n = stereo.size() / 2;
  if (n == 0) return 0.0;
  const double w = 2.0 * M_PI * hz / rate;
  const double coeff = 2.0 * std::cos(w);
  double s1 = 0.0;
  double s2 = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double x = stereo[2 * i] / 32768.0;
    const double s0 = x + coeff * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  const double power = s1 * s1 + s2 * s2 - coeff * s1 * s2;
  return power / (static_cast<double>(n) * static_cast<double>(n));
}

inline double rms_db_left(const std::vector<int16_t>& stereo, std::size_t skip_frames = 0) {
  const std::size_t n = stereo.size() / 2;
  if (n <= skip_frames) return -200.0;
  double sum = 0.0;
  for (std::size_t i = skip_frames; i < n; ++i) {
    const double x = stereo[2 * i] / 32768.0;
    sum += x * x;
  }
  return 10.0 * std::log10(sum / static_cast<double>(n - skip_frames) + 1e-30);
}

// The value of `measure` at quantile q (0.5: the median) over the 100 ms
// windows (4410 frames) of the audio. A loaded test machine can drop a graph
// cycle now and then (an xrun's gap of silence); such windows move a
// quantile little, while a wrong tone or gain moves every window.
inline double quantile_over_windows(const std::vector<int16_t>& stereo, double q,
                                    const std::function<double(const std::vector<int16_t>&)>& measure) {
  constexpr std::size_t kWindow = 2 * 4410;
  std::vector<double> values;
  for (std::size_t at = 0; at + kWindow <= stereo.size(); at += kWindow) {
    values.push_back(measure(std::vector<int16_t>(stereo.begin() + static_cast<std::ptrdiff_t>(at),
                                                  stereo.begin() + static_cast<std::ptrdiff_t>(at + kWindow))));
  }
  if (values.empty()) return measure(stereo);
  const auto k = static_cast<std::ptrdiff_t>(q * static_cast<double>(values.size() - 1) + 0.5);
  std::nth_element(values.begin(), values.begin() + k, values.end());
  return values[static_cast<std::size_t>(k)];
}

// 1 kHz power over 440 Hz power (the tone of sink A over the one of sink B),
// the median over 100 ms windows.
inline double tone_a_over_b(const std::vector<int16_t>& stereo) {
  return quantile_over_windows(stereo, 0.5, [](const std::vector<int16_t>& w) {
    return goertzel_power(w, 1000.0, 44100.0) / (goertzel_power(w, 440.0, 44100.0) + 1e-30);
  });
}

// The level of the windows no dropped cycle broke: the 90th percentile of
// the windows' levels.
inline double unbroken_level_db(const std::vector<int16_t>& stereo) {
  return quantile_over_windows(stereo, 0.9, [](const std::vector<int16_t>& w) { return rms_db_left(w); });
}

}  // namespace qov::test
