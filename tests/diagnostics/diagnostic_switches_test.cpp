/*
 * Checks the diagnostic switches: the three log switches stay off whatever the environment holds,
 * two text helpers give fixed strings, the WAV-dump reset removes only its two proof files, and
 * the breadcrumb writer leaves nothing in the working directory. Tests that touch files run in a
 * fresh mkdtemp directory and change back afterwards.
 */
#include "diagnostics/diagnostic_switches.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <string>

namespace qov {
namespace {

TEST(DiagnosticSwitches, OffWhateverTheEnvironmentHolds) {
  const char* names[] = {"QOALAC_DIAGNOSTIC_LOG", "QOZYPRO_RUNTIME_THREAD_DIAGNOSTIC_LOG",
                         "QOZYPRO_HOTPATH_DIAGNOSTIC_LOG", "QOZYGTK_VERBOSE", "QOZYGTK_CONSOLE_LOG"};
  // Each value, the empty one and common "on" words among them, is set on all five names at once,
  // and no switch may turn on.
  for (const char* value : {"", "1", "true", "debug", "trace"}) {
    for (const char* n : names) ::setenv(n, value, 1);
    EXPECT_FALSE(qoalac_diagnostic_log_enabled()) << value;
    EXPECT_FALSE(runtime_thread_diagnostic_log_enabled()) << value;
    EXPECT_FALSE(hotpath_diagnostic_log_enabled()) << value;
  }
  // Unset so the values do not reach later tests in the same process.
  for (const char* n : names) ::unsetenv(n);
}

TEST(DiagnosticSwitches, BoolTextAndWavStatus) {
  EXPECT_STREQ(qozypro_h9_bool(true), "true");
  EXPECT_STREQ(qozypro_h9_bool(false), "false");
  EXPECT_EQ(qozypro_local_wav_dump_status(), "local_wav_proof_removed_in_WIN015C8");
}

// Each case runs in a fresh working directory: which proof files exist
// before the reset, what the reset returns, and that none is left after.
class WavReset : public testing::Test {
 protected:
  void SetUp() override {
    // The old directory is saved before chdir so TearDown can return to it.
    ASSERT_NE(::getcwd(old_cwd_, sizeof old_cwd_), nullptr);
    // mkdtemp replaces the X's in dir_ in place, so each fixture needs its own writable copy of
    // the template.
    ASSERT_NE(::mkdtemp(dir_), nullptr);
    ASSERT_EQ(::chdir(dir_), 0);
  }
  // Every name the table can create is removed first, because rmdir fails on a directory that is
  // not empty.
  void TearDown() override {
    ::unlink("qoAP_M13_PCM_ENTERING_ALAC.wav");
    ::unlink("qoAP_M14_LOCAL_ALAC_DECODE_FIRST100.wav");
    ::unlink("keep.wav");
    EXPECT_EQ(::chdir(old_cwd_), 0);
    ::rmdir(dir_);
  }
  static void touch(const char* name) { std::ofstream(name) << "RIFF"; }
  static bool exists(const char* name) { return ::access(name, F_OK) == 0; }

  char old_cwd_[PATH_MAX] = {};
  char dir_[64] = "/tmp/qov_wav_reset_XXXXXX";
};

TEST_F(WavReset, Table) {
  struct Row {
    bool m13;
    bool m14;
    bool returns_zero;
  };
  // Zero comes back exactly in the rows where the M14 file existed, whatever the M13 file did;
  // rows share one directory, so each reset must remove both files before the next row.
  for (const Row row : {Row{false, false, false}, Row{true, true, true}, Row{true, false, false},
                        Row{false, true, true}}) {
    if (row.m13) touch("qoAP_M13_PCM_ENTERING_ALAC.wav");
    if (row.m14) touch("qoAP_M14_LOCAL_ALAC_DECODE_FIRST100.wav");
    // Recreated each row, so the check below covers every reset.
    touch("keep.wav");
    const int rc = qozypro_reset_local_wav_dumps();
    EXPECT_EQ(rc == 0, row.returns_zero) << row.m13 << row.m14;
    EXPECT_FALSE(exists("qoAP_M13_PCM_ENTERING_ALAC.wav"));
    EXPECT_FALSE(exists("qoAP_M14_LOCAL_ALAC_DECODE_FIRST100.wav"));
    EXPECT_TRUE(exists("keep.wav"));  // nothing else in the directory is touched
  }
}

TEST(DiagnosticSwitches, BreadcrumbWriterLeavesNoFile) {
  char old_cwd[PATH_MAX] = {};
  ASSERT_NE(::getcwd(old_cwd, sizeof old_cwd), nullptr);
  char dir[] = "/tmp/qov_breadcrumb_XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  ASSERT_EQ(::chdir(dir), 0);
  // Called in an empty directory, so any file it writes would make the rmdir below fail.
  write_last_breadcrumb("phase=connect action=pair");
  ASSERT_EQ(::chdir(old_cwd), 0);
  // rmdir succeeds only on an empty directory.
  EXPECT_EQ(::rmdir(dir), 0);
}

}  // namespace
}  // namespace qov
