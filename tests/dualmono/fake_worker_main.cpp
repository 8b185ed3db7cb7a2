// The main of the supervisor test programs. Started with the worker marker
// (the launcher runs this same program as its worker), it plays a scripted
// fake worker chosen by QOV_TEST_FAKE_WORKER, a comma list of steps:
//   probe        write the descriptors it holds and its process group into
//                its meter file (with a meter line the supervisor can read)
//   ready        write a "ready" sync status line for its role and epoch
//   stale        leave a temporary file beside its control file
//   exit75       end at once with status 75 (a pair transport fault)
//   exit75_once  the same, but only the workers of the pair's first launch;
//                workers of later launches go on with the next steps
//   poison_once  the workers of the pair's first launch keep rewriting their
//                transport health files every 50 ms with growing counters and
//                the receiver-render-poisoned flag set
// The first launch is the first sync epoch any worker recorded in
// QOV_TEST_FAKE_MARK_DIR. It is told by the epoch and not by a mark each
// worker leaves for its role: a recovery raised by one leg may retire the
// other before that one got as far as its mark, and its successor must still
// be a healthy worker of the next launch.
//   meter        write a meter line with levels of its role (left -20.50 /
//                -6.25 dB, 11 blocks; right -30.00 / -12.00 dB, 13 blocks)
//   ignore_term  ignore SIGTERM (the supervisor must kill it)
// then it waits for a signal. Otherwise the program runs its tests.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "dualmono/worker_entry.hpp"
#include "dualmono/worker_options.hpp"

namespace {

bool has_step(const std::string& steps, const std::string& step) {
  return ("," + steps + ",").find("," + step + ",") != std::string::npos;
}

std::string open_descriptors() {
  std::string out;
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return "unknown";
  const int own = ::dirfd(d);
  while (const dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    if (std::atoi(e->d_name) == own) continue;
    out += (out.empty() ? "" : ",") + std::string(e->d_name);
  }
  ::closedir(d);
  return out;
}

// True when `epoch` is the pair's first launch. The first worker to get here
// records its epoch; link() makes the record whole and first in one step, so
// the two legs of one launch can never each see a different first epoch.
bool of_first_launch(const std::string& epoch) {
  const char* dir = std::getenv("QOV_TEST_FAKE_MARK_DIR");
  const std::string base = std::string(dir != nullptr ? dir : "/nonexistent") + "/first.epoch";
  const std::string own = base + "." + std::to_string(::getpid());
  { std::ofstream(own, std::ios::trunc) << epoch; }
  const bool linked = ::link(own.c_str(), base.c_str()) == 0 || errno == EEXIST;
  ::unlink(own.c_str());
  if (!linked) return false;
  std::string first;
  std::ifstream(base) >> first;
  return !epoch.empty() && first == epoch;
}

int fake_worker(int argc, char** argv) {
  const char* env = std::getenv("QOV_TEST_FAKE_WORKER");
  const std::string steps = env != nullptr ? env : "";
  const std::string role = qov::qozypro_dualmono7_arg_value(argc, argv, "--role", "");
  const std::string epoch = qov::qozypro_dualmono7_arg_value(argc, argv, "--sync-epoch", "");
  if (has_step(steps, "ignore_term")) ::signal(SIGTERM, SIG_IGN);
  if (has_step(steps, "probe")) {
    const std::string fds = open_descriptors();  // before the file below is opened
    std::ofstream(qov::qozypro_dualmono7_arg_value(argc, argv, "--meter-file", ""))
        << "role=" << role << " active=1 rms_db=-20.00 peak_db=-6.00 blocks=7 frames=2464 unix_ms=1 fds="
        << fds << " own_group=" << (::getpgrp() == ::getpid() ? 1 : 0) << " argc=" << argc << "\n";
  }
  if (has_step(steps, "ready")) {
    std::ofstream(qov::qozypro_dualmono7_arg_value(argc, argv, "--sync-ready-file", ""))
        << "role=" << role << " phase=ready sync_epoch=" << epoch << " source=pipewire ready_qpc=5000\n";
  }
  if (has_step(steps, "stale")) {
    std::ofstream(qov::qozypro_dualmono7_arg_value(argc, argv, "--control-file", "") + ".tmp." +
                  std::to_string(::getpid()))
        << "half";
  }
  if (has_step(steps, "exit75")) return 75;
  if (has_step(steps, "exit75_once") && of_first_launch(epoch)) return 75;
  if (has_step(steps, "poison_once") && of_first_launch(epoch)) {
    const std::string path = qov::qozypro_dualmono7_arg_value(argc, argv, "--alpha15-health-file", "");
    for (uint64_t n = 1;; ++n) {
      std::ofstream(path, std::ios::trunc)
          << "role=" << role << " active_handle=1 rtp_packets=" << 10 * n << " pcm_ingress_frames=" << 3520 * n
          << " receiver_render_poisoned=1 receiver_render_poisoned_events=1 unix_ms=" << 1000 + n << "\n";
      ::usleep(50000);
    }
  }
  if (has_step(steps, "meter")) {
    const bool left = role == "left";
    std::ofstream(qov::qozypro_dualmono7_arg_value(argc, argv, "--meter-file", ""))
        << "role=" << role << " active=1 rms_db=" << (left ? "-20.50" : "-30.00")
        << " peak_db=" << (left ? "-6.25" : "-12.00") << " blocks=" << (left ? 11 : 13)
        << " frames=3872 unix_ms=1\n";
  }
  for (;;) ::pause();
}

}  // namespace

int main(int argc, char** argv) {
  if (qov::qozypro_dualmono7_is_worker_invocation(argc, argv)) return fake_worker(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
