// The telemetry JSON is read back by Python's json module, an independent
// parser, and compared member by member with literal values.
#include "diagnostics/telemetry_snapshot.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "core/build_identity.hpp"
#include "support/python_json.hpp"

namespace qov {
namespace {

using test::read_json_with_python;

// The build identity is the input of two members; its texts are escaped too.
std::string json_quoted_ascii(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

TelemetrySnapshot plain_snapshot() {
  TelemetrySnapshot s;
  s.unix_ms = 1765718400123ULL;
  s.build_id = "qoVASK Linux PipeWire Edition";
  s.fix_id = "ignored by the rendering";
  s.build_banner = "ignored as well";
  s.source_mode = "Test Tone";
  s.buffer_profile = "Monitoring_60ms";
  s.airplay_audio_mode = "type96_realtime_audio";
  s.audio_path = "/home/u/a.wav";
  s.receiver_summary = "";
  s.runtime_summary = "build_package=x state=Parked";
  s.logs = "first\n";
  return s;
}

TEST(TelemetryJson, LayoutIsElevenMembersOnePerLineInOrder) {
  const std::string json = snapshot_to_json(plain_snapshot());
  const std::string expected =
      "{\n"
      "  \"unix_ms\": 1765718400123,\n"
      "  \"build_id\": \"qoVASK Linux PipeWire Edition\",\n"
      "  \"fix_id\": " + json_quoted_ascii(qozeqx_build_package()) + ",\n"
      "  \"build_banner\": " + json_quoted_ascii(qozeqx_build_banner()) + ",\n"
      "  \"source_mode\": \"Test Tone\",\n"
      "  \"buffer_profile\": \"Monitoring_60ms\",\n"
      "  \"airplay_audio_mode\": \"type96_realtime_audio\",\n"
      "  \"audio_path\": \"/home/u/a.wav\",\n"
      "  \"receiver_summary\": \"\",\n"
      "  \"runtime_summary\": \"build_package=x state=Parked\",\n"
      "  \"logs\": \"first\\n\"\n"
      "}\n";
  EXPECT_EQ(json, expected);
  // The package label is the build's own fixed text.
  EXPECT_NE(json.find("\"fix_id\": \"qoVASK Linux PipeWire Edition\","), std::string::npos);
  EXPECT_NE(json.find("\"build_banner\": \"qoVASK BUILD_BANNER:"), std::string::npos);
}

TEST(TelemetryJson, ConsoleQuotesAndLineEndsAreEscapedInPlace) {
  TelemetrySnapshot s = plain_snapshot();
  s.logs = "said \"hi\"\nA\r\nB\r\n";
  s.receiver_summary = "C:\\dir";
  const std::string json = snapshot_to_json(s);
  EXPECT_NE(json.find("  \"logs\": \"said \\\"hi\\\"\\nA\\nB\\n\"\n"), std::string::npos) << json;
  EXPECT_NE(json.find("  \"receiver_summary\": \"C:\\\\dir\",\n"), std::string::npos) << json;
  EXPECT_EQ(json.find('\r'), std::string::npos);
}

TEST(TelemetryJson, IndependentParserReadsEveryMemberOfHostileTexts) {
  TelemetrySnapshot s = plain_snapshot();
  // A receiver name with quotes, a backslash, a tab and a control byte;
  // a console with CRLF, UTF-8 text (e-acute, a euro sign, a 4-byte emoji)
  // and bytes that are not UTF-8 (a lone 0xFF, a cut-off sequence, an
  // encoded surrogate).
  s.receiver_summary = std::string("name=\"Kitchen \\ Pod\"\tid\x01") + "\x7f";
  s.logs = "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8e\xb5\r\nbad \xff|\xe2\x82|\xed\xa0\x80|end\n";
  s.audio_path = "/m\xc3\xbcsik/\"x\".flac";
  s.build_id = "id\x1f";
  const test::PythonJsonRead py = read_json_with_python(snapshot_to_json(s));
  ASSERT_TRUE(py.ran) << "python3 could not be started";
  ASSERT_EQ(py.exit_code, 0) << py.out;
  const std::string expected =
      "[[\"unix_ms\", 1765718400123], "
      "[\"build_id\", \"id\\u001f\"], "
      "[\"fix_id\", \"qoVASK Linux PipeWire Edition\"], "
      "[\"build_banner\", " + json_quoted_ascii(qozeqx_build_banner()) + "], "
      "[\"source_mode\", \"Test Tone\"], "
      "[\"buffer_profile\", \"Monitoring_60ms\"], "
      "[\"airplay_audio_mode\", \"type96_realtime_audio\"], "
      "[\"audio_path\", \"/m\\u00fcsik/\\\"x\\\".flac\"], "
      "[\"receiver_summary\", \"name=\\\"Kitchen \\\\ Pod\\\"\\tid\\u0001\\u007f\"], "
      "[\"runtime_summary\", \"build_package=x state=Parked\"], "
      "[\"logs\", \"caf\\u00e9 \\u20ac \\ud83c\\udfb5\\nbad \\ufffd|\\ufffd\\ufffd|\\ufffd\\ufffd\\ufffd|end\\n\"]]";
  EXPECT_EQ(py.out, expected);
}

TEST(TelemetryJson, ParserRefusesWhatTheRenderingMustNeverProduce) {
  // The reader is strict: a raw control byte or a stray 0xFF inside a string
  // is refused, so the acceptance above is a real check.
  const test::PythonJsonRead ctl = read_json_with_python("{\"a\": \"x\x01y\"}");
  ASSERT_TRUE(ctl.ran);
  EXPECT_NE(ctl.exit_code, 0);
  const test::PythonJsonRead bad = read_json_with_python("{\"a\": \"x\xffy\"}");
  ASSERT_TRUE(bad.ran);
  EXPECT_NE(bad.exit_code, 0);
}

TEST(TelemetrySave, WritesNothingAndSaysSo) {
  char dir[] = "/tmp/qov_telemetry_save_XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/qoVASK_telemetry.json";
  ::setenv("QOZYGTK_CONSOLE_LOG", "1", 1);
  testing::internal::CaptureStdout();
  save_json_telemetry(path);
  const std::string out = testing::internal::GetCapturedStdout();
  ::unsetenv("QOZYGTK_CONSOLE_LOG");
  EXPECT_NE(out.find("qoVASK TELEMETRY_SAVE_DISABLED: release_total_disk_silent=true action=ignored"),
            std::string::npos)
      << out;
  EXPECT_NE(::access(path.c_str(), F_OK), 0);
  ::rmdir(dir);
}

TEST(TelemetryJson, AudioModeFollowsThePayloadType) {
  EXPECT_STREQ(telemetry_airplay_audio_mode(103), "type103_buffered_audio");
  EXPECT_STREQ(telemetry_airplay_audio_mode(96), "type96_realtime_audio");
  EXPECT_STREQ(telemetry_airplay_audio_mode(0), "type96_realtime_audio");
}

}  // namespace
}  // namespace qov
