#pragma once
// Inputs and doubles of the audio-file tests: a temporary directory, files
// made by ffmpeg or written byte by byte, a fake ffmpeg on PATH, a captured
// log and a clock that moves only when a pump sleeps.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "core/env.hpp"
#include "core/log_sink.hpp"
#include "core/process_spawn.hpp"
#include "rtp/pacing.hpp"
#include "support/child_process.hpp"

namespace qov::test {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qov_file_src_XXXXXX").string();
    if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Sets (or, with a null value, removes) a variable and puts the old state back.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name), old_(env_get(name)) {
    std::string why;
    if (value != nullptr) {
      env_set(name, value, why);
    } else {
      env_unset(name, why);
    }
  }
  ~ScopedEnv() {
    std::string why;
    if (old_) {
      env_set(name_.c_str(), *old_, why);
    } else {
      env_unset(name_.c_str(), why);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

inline std::string real_ffmpeg() { return find_in_path("ffmpeg"); }

// ffmpeg -hide_banner -loglevel error -y <args>; true on exit status 0.
inline bool make_with_ffmpeg(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {real_ffmpeg(), "-hide_banner", "-nostdin", "-loglevel", "error", "-y"};
  argv.insert(argv.end(), args.begin(), args.end());
  const ChildResult r = run_program(argv);
  return r.exited && r.exit_status == 0;
}

// A 1 kHz sine of `seconds` at `rate` with `channels`, encoded by the
// container the file name's extension selects.
inline bool make_sine(const std::string& out, uint32_t rate, uint32_t channels, const std::string& seconds) {
  return make_with_ffmpeg({"-f", "lavfi", "-i",
                           "sine=frequency=1000:sample_rate=" + std::to_string(rate) + ":duration=" + seconds, "-ac",
                           std::to_string(channels), out});
}

inline void write_bytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline void put16(std::vector<uint8_t>& b, uint32_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}
inline void put32(std::vector<uint8_t>& b, uint32_t v) {
  put16(b, v & 0xFFFF);
  put16(b, v >> 16);
}
inline void put_id(std::vector<uint8_t>& b, const char* id) { b.insert(b.end(), id, id + 4); }

// One chunk: id, declared size (may lie), body bytes, and the pad byte of an
// odd body.
inline void put_chunk(std::vector<uint8_t>& b, const char* id, const std::vector<uint8_t>& body,
                      std::optional<uint32_t> declared = std::nullopt) {
  put_id(b, id);
  put32(b, declared.value_or(static_cast<uint32_t>(body.size())));
  b.insert(b.end(), body.begin(), body.end());
  if (body.size() % 2 != 0) b.push_back(0);
}

inline std::vector<uint8_t> fmt_body(uint16_t tag, uint16_t channels, uint32_t rate, uint16_t bits) {
  std::vector<uint8_t> f;
  put16(f, tag);
  put16(f, channels);
  put32(f, rate);
  put32(f, rate * channels * bits / 8);
  put16(f, static_cast<uint16_t>(channels * bits / 8));
  put16(f, bits);
  return f;
}

inline std::vector<uint8_t> pcm_body(const std::vector<int16_t>& samples) {
  std::vector<uint8_t> d;
  for (const int16_t s : samples) put16(d, static_cast<uint16_t>(s));
  return d;
}

// "RIFF" <size> "WAVE" followed by the chunks given.
inline std::vector<uint8_t> riff_wave(const std::vector<uint8_t>& chunks) {
  std::vector<uint8_t> b;
  put_id(b, "RIFF");
  put32(b, static_cast<uint32_t>(4 + chunks.size()));
  put_id(b, "WAVE");
  b.insert(b.end(), chunks.begin(), chunks.end());
  return b;
}

// A canonical 16-bit PCM WAV file.
inline void write_pcm16_wav(const std::string& path, uint16_t channels, uint32_t rate,
                            const std::vector<int16_t>& samples) {
  std::vector<uint8_t> chunks;
  put_chunk(chunks, "fmt ", fmt_body(1, channels, rate, 16));
  put_chunk(chunks, "data", pcm_body(samples));
  write_bytes(path, riff_wave(chunks));
}

// Frame f holds left = f mod 16000 - 8000 and right = (f / 16000) mod 16000 -
// 8000: every frame of a file shorter than 256 million frames differs from
// every other, so a lost, repeated or reordered frame shows, and every value
// survives ffmpeg's int16 -> float -> int16 trip unchanged (|s| < 8192).
inline std::vector<int16_t> pattern_frames(uint64_t first_frame, uint64_t frames) {
  std::vector<int16_t> s;
  s.reserve(2 * frames);
  for (uint64_t f = first_frame; f < first_frame + frames; ++f) {
    s.push_back(static_cast<int16_t>(static_cast<int64_t>(f % 16000) - 8000));
    s.push_back(static_cast<int16_t>(static_cast<int64_t>((f / 16000) % 16000) - 8000));
  }
  return s;
}

inline void write_script(const std::string& path, const std::string& body) {
  std::ofstream f(path, std::ios::trunc);
  f << "#!/bin/sh\nPATH=/usr/bin:/bin\n" << body;
  f.close();
  ::chmod(path.c_str(), 0755);
}

// Every line handed to the log sink while it lives (the sink pushes all kept
// lines to the console in verbose mode), without the sink's time stamp.
class LogCapture {
 public:
  LogCapture() : verbose_("QOZYGTK_GUI_VERBOSE_LOG", "1") {
    {
      std::lock_guard<std::mutex> lock(mu());
      lines().clear();
    }
    set_log_console_push(&LogCapture::push);
  }
  ~LogCapture() {
    set_log_console_push(nullptr);
    std::lock_guard<std::mutex> lock(mu());
    throw_on().clear();
    before_throw() = nullptr;
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The next line holding the needle is kept and then its tx_log throws
  // std::bad_alloc, as the sink does when memory runs out; later lines log
  // as usual. `before` (may be null) runs first on the thread that logs the
  // line (a test may take that thread's memory away there).
  void throw_once_on(const std::string& needle, void (*before)() = nullptr) {
    std::lock_guard<std::mutex> lock(mu());
    throw_on() = needle;
    before_throw() = before;
  }

  // Every line, entries split at their newlines.
  std::vector<std::string> all() const {
    std::lock_guard<std::mutex> lock(mu());
    return lines();
  }
  std::vector<std::string> with(const std::string& needle) const {
    std::vector<std::string> out;
    for (const auto& l : all()) {
      if (l.find(needle) != std::string::npos) out.push_back(l);
    }
    return out;
  }
  std::size_t count(const std::string& needle) const { return with(needle).size(); }
  // The text of the first line holding the needle, from the needle on ("" if none).
  std::string first(const std::string& needle) const {
    for (const auto& l : all()) {
      const auto at = l.find(needle);
      if (at != std::string::npos) return l.substr(at);
    }
    return {};
  }

 private:
  static std::mutex& mu() {
    static std::mutex m;
    return m;
  }
  static std::vector<std::string>& lines() {
    static std::vector<std::string> v;
    return v;
  }
  static std::string& throw_on() {
    static std::string needle;
    return needle;
  }
  static void (*&before_throw())() {
    static void (*before)() = nullptr;
    return before;
  }
  static void push(const std::string* entries, std::size_t count) {
    std::unique_lock<std::mutex> lock(mu());
    bool fail = false;
    for (std::size_t i = 0; i < count; ++i) {
      std::size_t start = 0;
      const std::string& e = entries[i];
      while (start < e.size()) {
        std::size_t nl = e.find('\n', start);
        if (nl == std::string::npos) nl = e.size();
        std::string line = e.substr(start, nl - start);
        // The sink's stamp follows the text of the entry.
        const std::size_t stamp = line.find(" log_utc=");
        if (stamp != std::string::npos) line.resize(stamp);
        if (!line.empty()) lines().push_back(line);
        if (!throw_on().empty() && line.find(throw_on()) != std::string::npos) {
          throw_on().clear();
          fail = true;
        }
        start = nl + 1;
      }
    }
    if (!fail) return;
    void (*before)() = before_throw();
    before_throw() = nullptr;
    lock.unlock();
    if (before != nullptr) before();
    throw std::bad_alloc();
  }
  ScopedEnv verbose_;
};

// A clock that stands still until a pump sleeps; a sleep moves it to the
// deadline at once and then runs the hook (a test's bridge or stop trigger).
class FakeClock final : public PacketClock {
 public:
  int64_t now_ns() const override { return now_; }
  void sleep_until_ns(int64_t deadline_ns) const override {
    ++sleeps_;
    if (deadline_ns > now_) now_ = deadline_ns;
    if (on_sleep) on_sleep();
  }
  int64_t now() const { return now_; }
  uint64_t sleeps() const { return sleeps_; }
  std::function<void()> on_sleep;

 private:
  mutable int64_t now_ = 1000000000;
  mutable uint64_t sleeps_ = 0;
};

}  // namespace qov::test
