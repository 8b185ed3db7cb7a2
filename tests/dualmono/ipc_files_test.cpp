// The file primitives of the dual-mono exchange and the control file: whole
// replacement by rename, no link followed, owner-only files, readers that
// refuse what is not a small regular file, and the worker's volume poll.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "dualmono/control_file.hpp"
#include "dualmono/dualmono_test_support.hpp"
#include "dualmono/ipc_file.hpp"
#include "core/log_sink.hpp"
#include "state/shared_state.hpp"
#include "ui/volume_grid.hpp"

namespace qov {
namespace {

using test::read_whole;
using test::TempDir;
using test::write_whole;

// Two writes to one path show the second replaces the first whole, with no append or leftover
// text. The result has exactly the owner-only permission bits 0600, and no temporary file is left
// behind. The temporary name is the path plus ".tmp." and the process id, so with pid 4242,
// /x/c.txt becomes /x/c.txt.tmp.4242.
TEST(IpcFile, ReplacesTheFileWholeOwnerOnlyAndLeavesNoTemporaryFile) {
  TempDir dir;
  const std::string path = dir.file("meter.txt");
  std::string reason;
  ASSERT_TRUE(dualmono_ipc_write_file(path, "a=1\n", reason)) << reason;
  ASSERT_TRUE(dualmono_ipc_write_file(path, "b=2\n", reason)) << reason;
  EXPECT_EQ(read_whole(path), "b=2\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // Masking with 0777 keeps only the permission bits, so the file-type bits of st_mode do not
  // enter the comparison.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(std::filesystem::exists(dualmono_ipc_temp_path(path)));
  EXPECT_EQ(dualmono_ipc_temp_path("/x/c.txt"), "/x/c.txt.tmp." + std::to_string(::getpid()));
}

// The destination name is a symlink to another file. The reporting writer and the quiet writer
// must both fail, and the link target must still read "keep\n" after each attempt.
TEST(IpcFile, RefusesALinkAndRecoversFromAPlantedTemporaryName) {
  TempDir dir;
  const std::string target = dir.file("victim.txt");
  write_whole(target, "keep\n");
  const std::string path = dir.file("status.txt");
  ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
  std::string reason;
  EXPECT_FALSE(dualmono_ipc_write_file(path, "evil\n", reason));
  EXPECT_EQ(reason, "symlink_refused");
  EXPECT_EQ(read_whole(target), "keep\n");
  EXPECT_FALSE(dualmono_ipc_write_file_quiet(path, "evil\n"));
  EXPECT_EQ(read_whole(target), "keep\n");

  // A link planted under the temporary name is removed, not followed.
  const std::string good = dir.file("good.txt");
  // The symlink sits at the name dualmono_ipc_temp_path derives for good.txt, so the writer meets
  // it before its rename.
  ASSERT_EQ(::symlink(target.c_str(), dualmono_ipc_temp_path(good).c_str()), 0);
  ASSERT_TRUE(dualmono_ipc_write_file(good, "new\n", reason)) << reason;
  EXPECT_EQ(read_whole(good), "new\n");
  EXPECT_EQ(read_whole(target), "keep\n");

  // The reason string is overwritten by each failing call. It is compared exactly for the empty
  // path but only searched for "open_failed", since that reason may carry more detail after it.
  EXPECT_FALSE(dualmono_ipc_write_file("", "x", reason));
  EXPECT_EQ(reason, "empty_path");
  EXPECT_FALSE(dualmono_ipc_write_file(dir.file("no/such/dir.txt"), "x", reason));
  EXPECT_NE(reason.find("open_failed"), std::string::npos);
}

// The reader has three outcomes: Ok fills text, Missing covers an absent file and the empty path,
// and Refused covers links, FIFOs, directories, devices and oversized files.
TEST(IpcFile, ReaderTakesOnlySmallRegularFiles) {
  TempDir dir;
  std::string text, reason;
  write_whole(dir.file("ok.txt"), "k=v\n");
  EXPECT_EQ(dualmono_ipc_read_file(dir.file("ok.txt"), text, reason), IpcReadStatus::Ok);
  EXPECT_EQ(text, "k=v\n");
  EXPECT_EQ(dualmono_ipc_read_file(dir.file("none.txt"), text, reason), IpcReadStatus::Missing);
  EXPECT_EQ(dualmono_ipc_read_file("", text, reason), IpcReadStatus::Missing);

  ASSERT_EQ(::symlink(dir.file("ok.txt").c_str(), dir.file("link.txt").c_str()), 0);
  EXPECT_EQ(dualmono_ipc_read_file(dir.file("link.txt"), text, reason), IpcReadStatus::Refused);
  ASSERT_EQ(::mkfifo(dir.file("fifo.txt").c_str(), 0600), 0);  // no writer: must not block
  EXPECT_EQ(dualmono_ipc_read_file(dir.file("fifo.txt"), text, reason), IpcReadStatus::Refused);
  EXPECT_EQ(reason, "not_a_regular_file");
  std::filesystem::create_directory(dir.file("dir.txt"));
  EXPECT_EQ(dualmono_ipc_read_file(dir.file("dir.txt"), text, reason), IpcReadStatus::Refused);
  // /dev/zero is a character device whose read never reaches an end, so a reader that trusted its
  // size would never finish. It is refused like the FIFO.
  EXPECT_EQ(dualmono_ipc_read_file("/dev/zero", text, reason), IpcReadStatus::Refused);
  // The size limit is inclusive: kDualmonoIpcFileMaxBytes + 1 bytes is refused, while exactly
  // kDualmonoIpcFileMaxBytes bytes reads Ok.
  write_whole(dir.file("big.txt"), std::string(kDualmonoIpcFileMaxBytes + 1, 'x'));
  EXPECT_EQ(dualmono_ipc_read_file(dir.file("big.txt"), text, reason), IpcReadStatus::Refused);
  write_whole(dir.file("edge.txt"), std::string(kDualmonoIpcFileMaxBytes, 'x'));
  EXPECT_EQ(dualmono_ipc_read_file(dir.file("edge.txt"), text, reason), IpcReadStatus::Ok);
}

TEST(IpcFile, TokensSplitOnBlanksAndKeysAtTheFirstEquals) {
  // Spaces, tabs, CR and LF all separate tokens, and runs of them produce no empty tokens. A bare
  // word such as "c" is still a token.
  EXPECT_EQ(dualmono_ipc_tokens(" a=1\tb=2\n\nc \r\n"), (std::vector<std::string>{"a=1", "b=2", "c"}));
  std::string k, v;
  // The split happens at the first '=' only, so "a=b=c" gives key "a" and value "b=c". A token
  // with no '=' is rejected.
  EXPECT_TRUE(dualmono_ipc_split_token("a=b=c", k, v));
  EXPECT_EQ(k, "a");
  EXPECT_EQ(v, "b=c");
  EXPECT_FALSE(dualmono_ipc_split_token("abc", k, v));
  // 5000 ticks at a frequency of 1e9 per second is 5 µs. The largest uint64 tick count must give
  // exactly that count divided by 1000, truncated, so the conversion may not overflow on the way.
  // A frequency of 0 gives 0 rather than a division by zero.
  EXPECT_EQ(dualmono_qpc_to_us(5000, 1000000000), 5u);
  EXPECT_EQ(dualmono_qpc_to_us(18446744073709551615ull, 1000000000), 18446744073709551ull);
  EXPECT_EQ(dualmono_qpc_to_us(7, 0), 0u);
}

TEST(ControlFile, WriterSnapsTheVolumeAndReplacesTheFile) {
  // The line prints volume_db with three decimals after snapping, so -33.04 is written as -33.000.
  // Values outside the range are clamped: -120 becomes -110 and 3 becomes 0.
  EXPECT_EQ(dualmono7_control_line("left", -33.04, "gtk_value_changed_dbfs_slider", 99),
            "role=left volume_db=-33.000 reason=gtk_value_changed_dbfs_slider unix_ms=99\n");
  EXPECT_EQ(dualmono7_control_line("right", -120, "r", 1), "role=right volume_db=-110.000 reason=r unix_ms=1\n");
  EXPECT_EQ(dualmono7_control_line("right", 3, "r", 1), "role=right volume_db=0.000 reason=r unix_ms=1\n");

  TempDir dir;
  const std::string path = dir.file("control.txt");
  // The file's unix_ms is the current time, so only the line's prefix is compared. rfind(prefix,
  // 0) == 0 is the starts-with check.
  ASSERT_TRUE(qozypro_dualmono7_write_control_file(path, "left", -20, "initial_launch_volume"));
  const std::string text = read_whole(path);
  EXPECT_EQ(text.rfind("role=left volume_db=-20.000 reason=initial_launch_volume unix_ms=", 0), 0u) << text;
  EXPECT_EQ(text.back(), '\n');
  EXPECT_FALSE(qozypro_dualmono7_write_control_file("", "left", -20, "r"));
  EXPECT_FALSE(qozypro_dualmono7_write_control_file(dir.file("missing/c.txt"), "left", -20, "r"));
  // A missing parent directory makes the write fail, and the writer does not create that
  // directory.
  EXPECT_FALSE(std::filesystem::exists(dir.file("missing")));
}

// The key may be followed by '=' or by a blank and then the number, but "volume_db = -20" is not
// read. Trailing junk after a number is ignored, the first volume_db token wins, and only a token
// that starts exactly with the key counts. 1e999 overflows to infinity, so it counts as no finite
// number.
TEST(ControlFile, VolumeReadingTable) {
  const struct {
    std::string text;
    bool found;
    double db;
  } cases[] = {
      {"role=left volume_db=-20.000 reason=x unix_ms=1\n", true, -20.0},
      {"volume_db -20", true, -20.0},
      {"volume_db = -20", false, 0},
      {"volume_db=-20junk", true, -20.0},
      {"volume_db=", false, 0},
      {"volume_db=abc", false, 0},
      {"volume_db=-20 volume_db=-30", true, -20.0},
      {"volume_db=-33.04", true, -33.0},
      {"role=left reason=x", false, 0},
      {"", false, 0},
      // Finite values beyond the range are snapped onto its nearer end.
      {"volume_db=3", true, 0.0},
      {"volume_db=6", true, 0.0},
      {"volume_db=-110.5", true, -110.0},
      {"volume_db=-500", true, -110.0},
      {"volume_db 3", true, 0.0},
      // No finite number: nothing is taken, and the first token ends the reading.
      {"volume_db=nan", false, 0},
      {"volume_db=inf", false, 0},
      {"volume_db=-inf", false, 0},
      {"volume_db=1e999", false, 0},
      {"volume_db nan", false, 0},
      {"volume_db=nan volume_db=-20", false, 0},
      {"xvolume_db=-5 volume_db=-7", true, -7.0},
  };
  for (const auto& c : cases) {
    // volume_db is compared only when found is set. The 0 given for cases without a volume is
    // never checked.
    const ControlVolumeReading r = dualmono7_control_volume_from_text(c.text);
    EXPECT_EQ(r.found, c.found) << c.text;
    if (c.found) {
      EXPECT_NEAR(r.volume_db, c.db, 1e-9) << c.text;
    }
  }
}

// The log entries handed to the console while it lives (the sink pushes
// every kept entry to the console in verbose mode).
class VolumeLogCapture {
 public:
  // Verbose logging is switched on through the environment so the sink pushes entries to the
  // console hook. The earlier value of the variable is saved first so the destructor can restore
  // or unset it.
  VolumeLogCapture() {
    const char* old = std::getenv("QOZYGTK_GUI_VERBOSE_LOG");
    had_ = old != nullptr;
    if (had_) old_ = old;
    ::setenv("QOZYGTK_GUI_VERBOSE_LOG", "1", 1);
    // Entries live in a static vector because push is a plain function with no object. Clearing it
    // under the lock drops anything an earlier capture kept.
    std::lock_guard lock(mu());
    entries().clear();
    set_log_console_push(&VolumeLogCapture::push);
  }
  ~VolumeLogCapture() {
    // The hook is removed before the environment is restored, so no push can arrive after this
    // object is gone.
    set_log_console_push(nullptr);
    if (had_) {
      ::setenv("QOZYGTK_GUI_VERBOSE_LOG", old_.c_str(), 1);
    } else {
      ::unsetenv("QOZYGTK_GUI_VERBOSE_LOG");
    }
  }
  // Each entry counts once if the needle appears anywhere in it, even when it appears there more
  // than once.
  std::size_t count(const std::string& needle) const {
    std::lock_guard lock(mu());
    std::size_t n = 0;
    for (const auto& e : entries()) n += e.find(needle) != std::string::npos ? 1 : 0;
    return n;
  }

 private:
  // The mutex and the vector are function-local statics so the static push can reach them. They
  // are built on first use.
  static std::mutex& mu() {
    static std::mutex m;
    return m;
  }
  static std::vector<std::string>& entries() {
    static std::vector<std::string> v;
    return v;
  }
  static void push(const std::string* lines, std::size_t count) {
    std::lock_guard lock(mu());
    for (std::size_t i = 0; i < count; ++i) entries().push_back(lines[i]);
  }
  bool had_ = false;
  std::string old_;
};

// Starting from -33 dB, a value of 3 clamps to 0 dB, which is gain 1, or 1000000 micro. -500
// clamps to -110 dB, which is gain 10^-5.5 ≈ 3.16e-6, and lround gives 3 micro. nan, inf and 1e999
// change neither the playback volume nor last_applied_db.
TEST(ControlFile, PollSnapsAVolumeBeyondTheRangeAndPassesOverOneThatIsNoNumberSilently) {
  TempDir dir;
  const std::string path = dir.file("control.txt");
  VolumeLogCapture log;
  WorkerControlPoll poll("right", path, -33.0);
  // 0.25 matches none of the expected results, so a step that applies shows up in volume_micro.
  g_state.playback.set_volume(0.25f);
  const struct {
    const char* file;
    bool applied;
    uint32_t volume_micro;  // of the playback control afterwards
    double last_db;
  } steps[] = {
      {"role=right volume_db=3 reason=x unix_ms=1\n", true, 1000000u, 0.0},
      {"role=right volume_db=nan reason=x unix_ms=2\n", false, 1000000u, 0.0},
      {"role=right volume_db=inf reason=x unix_ms=3\n", false, 1000000u, 0.0},
      {"role=right volume_db=-500 reason=x unix_ms=4\n", true, 3u, -110.0},
      {"role=right volume_db=1e999 reason=x unix_ms=5\n", false, 3u, -110.0},
  };
  for (const auto& s : steps) {
    write_whole(path, s.file);
    EXPECT_EQ(poll.poll(), s.applied) << s.file;
    EXPECT_EQ(g_state.playback.volume_micro(), s.volume_micro) << s.file;
    EXPECT_DOUBLE_EQ(poll.last_applied_db(), s.last_db) << s.file;
  }
  // The gain is printed with six decimals, so 10^(-110/20) ≈ 0.00000316 appears as 0.000003.
  EXPECT_EQ(log.count("DUALMONO7_ALPHA04_WORKER_VOLUME_APPLIED: role=right volume_db=0.000000 gain=1.000000 "), 1u);
  EXPECT_EQ(log.count("DUALMONO7_ALPHA04_WORKER_VOLUME_APPLIED: role=right volume_db=-110.000000 gain=0.000003 "), 1u);
  // Exactly the two applications are logged; a value that is no number leaves no line.
  EXPECT_EQ(log.count("DUALMONO7_"), 2u);
}

TEST(ControlFile, PollAppliesAChangedVolumeToThePlaybackControlOnly) {
  TempDir dir;
  const std::string path = dir.file("control.txt");
  WorkerControlPoll poll("left", path, -33.0);
  // With no file, poll reports nothing applied and touches nothing.
  EXPECT_FALSE(poll.poll());  // no file yet
  g_state.playback.set_volume(0.5f);
  write_whole(path, "role=left volume_db=-33.000 reason=x unix_ms=1\n");
  // The file holds the start volume of -33 dB given to the constructor, so nothing is applied and
  // the 0.5 set just before stays at 500000 micro.
  EXPECT_FALSE(poll.poll());  // the start volume: nothing to do
  EXPECT_EQ(g_state.playback.volume_micro(), 500000u);
  write_whole(path, "role=left volume_db=-32.900 reason=x unix_ms=2\n");
  EXPECT_TRUE(poll.poll());
  EXPECT_EQ(g_state.playback.volume_micro(), 22646u);  // lround(10^(-32.9/20) x 1e6)
  EXPECT_DOUBLE_EQ(poll.last_applied_db(), qozygtk_volume_db_snap(-32.9));
  // The file holds the same -32.9 dB as before, so poll reports false.
  EXPECT_FALSE(poll.poll());  // unchanged file
  write_whole(path, "role=left volume_db=nan reason=x unix_ms=3\n");
  EXPECT_FALSE(poll.poll());
  EXPECT_EQ(g_state.playback.volume_micro(), 22646u);
  // This text has no role, reason or unix_ms, yet its volume is applied, so the poll needs only
  // the volume_db token.
  write_whole(path, "volume_db=0");
  EXPECT_TRUE(poll.poll());
  EXPECT_EQ(g_state.playback.volume_micro(), 1000000u);

  // A poll with an empty path never applies anything.
  WorkerControlPoll unused("left", "", -33.0);
  EXPECT_FALSE(unused.poll());
}

}  // namespace
}  // namespace qov
