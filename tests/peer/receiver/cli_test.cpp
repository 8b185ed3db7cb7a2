// The receiver as a process of its own: a test starts it, streams a little to
// it, ends it with SIGTERM and reads what it wrote on the way out.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "peer/receiver/sender_side.hpp"

// Passed to posix_spawn so the receiver inherits the test's environment.
extern char** environ;

namespace qov::peertest {
namespace {

// The ready loop polls in 10 ms steps, so 10000 ms allows 1000 tries.
constexpr int kWaitMs = 10000;

// Returns empty while the file does not exist yet, which the ready loop relies on.
std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(PeerCli, WritesSummaryAndDecodedPcmOnSigterm) {
  // A per-pid directory keeps concurrent runs apart.
  const auto dir = std::filesystem::temp_directory_path() / ("qov_peer_cli_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string ready = (dir / "ready").string(), summary = (dir / "summary").string(),
                    pcm = (dir / "pcm").string();
  // Port 0 leaves the choice to the receiver, which reports it as "port=N" in the ready file; the
  // FLUSH:503 fault is checked below as FLUSH's status.
  std::vector<std::string> args = {QOV_TEST_PEER_CLI, "--bind",  "127.0.0.2", "--port",    "0",
                                   "--ready-file",    ready,     "--summary", summary,     "--pcm",
                                   pcm,               "--fault", "FLUSH:503"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Receiver stdout is discarded; results come from the summary and pcm files.
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&fa);

  uint16_t port = 0;
  for (int i = 0; i < kWaitMs / 10 && port == 0; ++i) {
    const std::string r = slurp(ready);
    // rfind at position 0 matches only a leading "port=".
    if (r.rfind("port=", 0) == 0) port = static_cast<uint16_t>(std::stoul(r.substr(5)));
    if (port == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_NE(port, 0) << "the receiver never became ready";

  const AlacStream audio = encode_alac(4);
  const Bytes key(32, 0x42);
  // Local UDP sockets whose ports go into the SETUP bodies.
  Udp timing("0.0.0.0"), control("0.0.0.0"), data("0.0.0.0");
  {
    PlainRtsp rtsp("127.0.0.2", port);
    ASSERT_TRUE(rtsp.request("SETUP", "rtsp://127.0.0.2/1", {}, setup1_body(timing.port())));
    const auto a2 = rtsp.request("SETUP", "rtsp://127.0.0.2/1", {}, setup2_body(control.port(), key, audio.cookie));
    ASSERT_TRUE(a2);
    const auto data_port = static_cast<uint16_t>(plist_numbers(a2->body, true).at("dataPort"));
    ASSERT_TRUE(rtsp.request("RECORD", "rtsp://127.0.0.2/1", {{"RTP-Info", "seq=10;rtptime=20"}}));
    // Four packets, seq 10 to 13, timestamps 20 + 352*i (20, 372, 724, 1076), marker only on the
    // first.
    for (std::size_t i = 0; i < 4; ++i)
      ASSERT_TRUE(data.send_to("127.0.0.2", data_port,
                               seal_rtp(key, static_cast<uint16_t>(10 + i), static_cast<uint32_t>(20 + 352 * i), 9, 96,
                                        i == 0, audio.units[i])));
    // seq 14 and rtptime 1428 = 20 + 4*352 name the point right after the last packet.
    const auto f = rtsp.request("FLUSH", "rtsp://127.0.0.2/1", {{"RTP-Info", "seq=14;rtptime=1428"}});
    ASSERT_TRUE(f);
    EXPECT_EQ(f->status, 503);
  }
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);

  const std::string s = slurp(summary);
  // decoded_frames 1408 is 4 units of 352 frames; requests=4 counts two SETUPs, RECORD and FLUSH.
  for (const char* line : {"requests=4\n", "rtp_packets=4\n", "rtp_opened=4\n", "decoded_frames=1408\n",
                           "violations=0\n", "record_rtp_info=seq=10;rtptime=20\n", "flush_rtp_info=seq=14;rtptime=1428\n",
                           "rtp_first seq=10 timestamp=20 ssrc=9 marker=true payload_type=96\n",
                           "request index=1 connection=1 encrypted=false stage=SETUP2 method=SETUP"})
    EXPECT_NE(s.find(line), std::string::npos) << line << "\n" << s;
  const std::string raw = slurp(pcm);
  // Two bytes per sample, rebuilt below as little-endian 16-bit values.
  ASSERT_EQ(raw.size(), audio.pcm.size() * 2);
  for (std::size_t i = 0; i < audio.pcm.size(); ++i) {
    const auto v = static_cast<int16_t>(static_cast<uint8_t>(raw[2 * i]) | (static_cast<uint8_t>(raw[2 * i + 1]) << 8));
    ASSERT_EQ(v, audio.pcm[i]) << "sample " << i;
  }
  std::filesystem::remove_all(dir);
}

// Each bad set must make the receiver exit with status 2; a bare --port lacks its value.
TEST(PeerCli, RefusesBadOptions) {
  for (const std::vector<std::string>& extra : {std::vector<std::string>{"--fault", "RECORD:maybe"},
                                                std::vector<std::string>{"--colour", "blue"},
                                                std::vector<std::string>{"--port"}}) {
    std::vector<std::string> args = {QOV_TEST_PEER_CLI};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Receiver stderr is discarded.
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 2) << extra[0];
  }
}

}  // namespace
}  // namespace qov::peertest
