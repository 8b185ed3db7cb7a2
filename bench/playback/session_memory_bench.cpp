// Peak resident memory of one whole playback session: the test tone of the
// given length in seconds (100 = the full tone run) from Play to the final
// reports, streamed to the loopback receiver at 127.0.0.161:7000. The
// receiver is its own process, so the figures are the sender's alone:
//   peak_rss_mb   the process's resident high-water mark after the session
//                 (VmHWM; the goal of a full tone run is under 120 MB)
//   rss_after_mb  resident memory once the session has ended
//   rtp_packets   packets the receiver counted (12529 for the full tone)
// One iteration per length; the longer run comes last, so its peak includes
// anything the shorter one left behind.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "playback/session_globals.hpp"
#include "playback/session_seams.hpp"
#include "playback/session_start.hpp"
#include "state/shared_state.hpp"

extern char** environ;

namespace qov {
namespace {

constexpr const char* kReceiverHost = "127.0.0.161";

// A /proc/self/status field in kB ("VmHWM", "VmRSS").
double status_mb(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string key = std::string(field) + ":";
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::strtod(line.c_str() + key.size(), nullptr) / 1024.0;
  }
  return -1.0;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The loopback receiver as a child process; SIGTERM makes it write its summary.
class Receiver {
 public:
  explicit Receiver(const std::string& dir) : ready_(dir + "/ready"), summary_(dir + "/summary") {}
  ~Receiver() { stop(); }
  bool start(std::string& why) {
    std::vector<std::string> args = {QOV_TEST_PEER_CLI, "--bind", kReceiverHost, "--port", "7000",
                                     "--ready-file", ready_, "--summary", summary_};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    const int rc = posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
      pid_ = -1;
      why = "the receiver program did not start";
      return false;
    }
    for (int i = 0; i < 1000; ++i) {
      if (access(ready_.c_str(), F_OK) == 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    why = "the receiver did not come up on 127.0.0.161:7000";
    return false;
  }
  std::string stop() {
    if (pid_ <= 0) return {};
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return read_file(summary_);
  }

 private:
  std::string ready_;
  std::string summary_;
  pid_t pid_ = -1;
};

// A number after `key` in the receiver's summary (key=value lines).
uint64_t summary_value(const std::string& summary, const std::string& key) {
  const std::size_t at = summary.find(key + "=");
  return at == std::string::npos ? 0 : std::strtoull(summary.c_str() + at + key.size() + 1, nullptr, 10);
}

void store_tone_settings() {
  std::lock_guard lock(g_state.mu);
  g_state.source_mode = AudioSourceMode::TestTone;
  g_state.buffer_profile = kProfileMonitoring60;
  g_state.stream_type = 96;
  g_state.rtp_payload_type = 96;
  g_state.alac_lane = 2;
  g_state.alac_own_lane = true;
  g_state.setup2_candidate_schema = 9;
  g_state.loop_audio_file = false;
  g_state.experiment30_lab = false;
  g_state.audio_path.clear();
  g_state.tone_channels = 2;
}

void BM_WholeToneSessionPeakMemory(benchmark::State& state) {
  const auto seconds = static_cast<uint64_t>(state.range(0));
  char dir[] = "/tmp/qov_session_memory_XXXXXX";
  if (mkdtemp(dir) == nullptr) {
    state.SkipWithError("no temporary folder");
    return;
  }
  uint64_t packets = 0;
  for (auto _ : state) {
    Receiver receiver(dir);
    std::string why;
    if (!receiver.start(why)) {
      state.SkipWithError(why.c_str());
      break;
    }
    store_tone_settings();
    set_test_tone_frames_for_test(seconds == 100 ? 0 : seconds * 44100);
    play_audio_to_airrx(kReceiverHost, "", 1.0f, -1, "", 0);
    while (g_state.playback_active.load()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    join_playback_thread();
    const std::string summary = receiver.stop();
    packets = summary_value(summary, "rtp_packets");
  }
  set_test_tone_frames_for_test(0);
  std::remove((std::string(dir) + "/ready").c_str());
  std::remove((std::string(dir) + "/summary").c_str());
  rmdir(dir);
  state.counters["peak_rss_mb"] = status_mb("VmHWM");
  state.counters["rss_after_mb"] = status_mb("VmRSS");
  state.counters["rtp_packets"] = static_cast<double>(packets);
  state.counters["goal_peak_mb"] = 120;
}
BENCHMARK(BM_WholeToneSessionPeakMemory)->Arg(10)->Arg(100)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
}  // namespace qov
