// Recovery of a whole stereo pair: the supervisor in this test process, the
// real qovask executable as both workers, two loopback test receivers. The
// left worker is killed with SIGKILL while the pair streams; the supervisor
// sees the exit with its signal, retires the pair and launches generation 2
// with a new epoch and new pipes, and both receivers get a new session.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "dualmono/dualmono_test_support.hpp"
#include "dualmono/pair_broker.hpp"
#include "dualmono/pair_launch.hpp"
#include "dualmono/pair_recovery.hpp"
#include "dualmono/supervisor_records.hpp"
#include "dualmono/supervisor_stop.hpp"
#include "dualmono/sync_barrier_supervisor.hpp"
#include "dualmono/worker_launch.hpp"
#include "playback/session_test_support.hpp"

namespace qov {
namespace {

using namespace std::chrono_literals;

// Hosts of the two receivers (no other test binds them).
constexpr int kLeftHost = 193;
constexpr int kRightHost = 194;

// The conditions read the receivers' records: look every 10 ms.
template <class Pred>
bool wait_until(Pred&& pred, std::chrono::milliseconds bound) {
  return test::wait_until(std::forward<Pred>(pred), bound, 10ms);
}

using test::no_child_left;

TEST(PairRecoveryEndToEnd, KilledLeftWorkerGivesGenerationTwoAndBothReceiversStreamAgain) {
  ::signal(SIGPIPE, SIG_IGN);
  test::LogCapture log;
  auto left_rx = test::start_receiver(kLeftHost);
  auto right_rx = test::start_receiver(kRightHost);
  ASSERT_TRUE(left_rx && right_rx) << "a loopback receiver did not start";
  dualmono7_set_worker_executable_for_test(QOV_QOVASK_BINARY);
  dualmono7_set_stop_grace_for_test(1500ms);
  // The captured sound in real time: 441-frame blocks every 10 ms.
  set_pair_broker_capture_for_test([](const WasapiLoopbackConfig&, std::atomic<bool>& stop,
                                      const CaptureBlockCallback& on_block) {
    WasapiLoopbackBlockInfo info;
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<int16_t> block(2 * 441);
    for (uint64_t k = 0; !stop; ++k) {
      for (uint64_t f = 0; f < 441; ++f) {
        block[2 * f] = static_cast<int16_t>(1 + (k * 441 + f) % 30000);
        block[2 * f + 1] = static_cast<int16_t>(-2 - static_cast<int64_t>((k * 441 + f) % 30000));
      }
      if (!on_block(block, 44100, 2, info)) break;
      std::this_thread::sleep_until(t0 + (k + 1) * 10ms);
    }
    return WasapiLoopbackResult{};
  });

  PairLaunchRequest r;
  r.left = test::scanned_receiver(kLeftHost);
  r.right = test::scanned_receiver(kRightHost);
  r.source = AudioSourceMode::PipeWireOutputMonitor;
  r.volume_db = 0.0;
  r.ui_left_leg_db = -12.0;
  r.ui_right_leg_db = -12.0;
  ASSERT_TRUE(dualmono7_supervisor_launch_pair(r));
  EXPECT_TRUE(g_alpha15_recovery_armed.load());
  const auto first = dualmono7_copy_worker_handles();
  ASSERT_EQ(first.size(), 2u);

  // A second of sound at both receivers, then the left worker dies.
  const std::size_t second = 44100 / 352;
  ASSERT_TRUE(wait_until(
      [&] {
        return left_rx->media().rtp_packets().size() >= second && right_rx->media().rtp_packets().size() >= second;
      },
      60s))
      << "left " << left_rx->media().rtp_packets().size() << " right " << right_rx->media().rtp_packets().size();
  ASSERT_EQ(left_rx->requests_of("RECORD").size(), 1u);
  ASSERT_EQ(::kill(first[0].pid, SIGKILL), 0);

  ASSERT_TRUE(wait_until([&] { return log.count("ALPHA15_PAIR_GENERATION_READY:") > 0; }, 60s))
      << log.first("ALPHA15_PAIR_GENERATION");
  EXPECT_TRUE(dualmono_pair_recovery_wait_idle(30000));
  EXPECT_TRUE(test::contains(log.first("DUALMONO7_WORKER_EXIT_DETECTED: role=left"),
                             "role=left pid=" + std::to_string(first[0].pid) + " exit_code=-1 term_signal=9 "))
      << log.first("DUALMONO7_WORKER_EXIT_DETECTED:");
  EXPECT_TRUE(test::contains(log.first("ALPHA15_PAIR_GENERATION_RECOVERY_REQUEST:"),
                             "request=1 generation=1 cause=unexpected_worker_exit role=left exit_code=-1 "
                             "term_signal=9 "))
      << log.first("ALPHA15_PAIR_GENERATION_RECOVERY_REQUEST:");
  EXPECT_TRUE(test::contains(log.first("ALPHA15_PAIR_GENERATION_START:"), "generation=2/4 "));
  EXPECT_EQ(g_alpha15_pair_generation.load(), 2u);
  EXPECT_TRUE(g_alpha15_recovery_armed.load());
  const auto again = dualmono7_copy_worker_handles();
  ASSERT_EQ(again.size(), 2u);
  EXPECT_NE(again[0].pid, first[0].pid);
  EXPECT_NE(again[1].pid, first[1].pid);
  EXPECT_NE(again[0].sync_epoch, first[0].sync_epoch);
  EXPECT_NE(again[0].ipc_dir, first[0].ipc_dir);  // new pipes in a new folder
  EXPECT_FALSE(std::filesystem::exists(first[0].ipc_dir));
  EXPECT_EQ(log.count("ALPHA09_PAIR_MEDIA_EPOCH_CREATED:"), 2u);

  // Both receivers get a new session and a further second of sound.
  const std::size_t left_before = left_rx->media().rtp_packets().size();
  const std::size_t right_before = right_rx->media().rtp_packets().size();
  EXPECT_TRUE(wait_until(
      [&] {
        return left_rx->requests_of("RECORD").size() >= 2 && right_rx->requests_of("RECORD").size() >= 2 &&
               left_rx->media().rtp_packets().size() >= left_before + second &&
               right_rx->media().rtp_packets().size() >= right_before + second;
      },
      60s))
      << "RECORD " << left_rx->requests_of("RECORD").size() << "/" << right_rx->requests_of("RECORD").size()
      << " packets " << left_rx->media().rtp_packets().size() - left_before << "/"
      << right_rx->media().rtp_packets().size() - right_before;

  qozypro_dualmono7_supervisor_stop_workers_impl(true);
  EXPECT_FALSE(g_alpha15_recovery_armed.load());
  EXPECT_TRUE(no_child_left());
  EXPECT_FALSE(std::filesystem::exists(again[0].ipc_dir));
  dualmoon_sync_barrier_threads_shutdown();
  set_pair_broker_capture_for_test({});
  dualmono7_set_worker_executable_for_test("");
}

}  // namespace
}  // namespace qov
