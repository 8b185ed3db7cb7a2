// The SETUP phase 2 body read back key by key, in order, with libplist (and
// the production body also with Python's plistlib).
#include "control/setup2_bplist.hpp"

#include <gtest/gtest.h>
#include <plist/plist.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "core/env.hpp"
#include "core/text.hpp"
#include "support/child_process.hpp"

namespace qov::airplay_bplist {
namespace {

using Keys = std::vector<std::string>;

// Bytes 0xA0 to 0xBF are all different, so the shk dump also shows that the key bytes keep their
// order.
std::array<uint8_t, 32> test_key() {
  std::array<uint8_t, 32> k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(0xA0 + i);
  return k;
}
// A 24-byte codec configuration used as the production config's bytes. It should appear unchanged
// as asc data.
const std::vector<uint8_t> kCookie = {0x00, 0x00, 0x01, 0x60, 0x00, 0x10, 0x28, 0x0a, 0x0e, 0x02, 0x00, 0xff,
                                      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xac, 0x44};

// Hex of a raw pointer and length, for the data and string pointers that libplist returns without
// copying.
std::string hex(const char* p, uint64_t n) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (uint64_t i = 0; i < n; ++i) {
    const auto c = static_cast<uint8_t>(p[i]);
    out.push_back(d[c >> 4]);
    out.push_back(d[c & 15]);
  }
  return out;
}
std::string hex(const std::vector<uint8_t>& v) { return hex(reinterpret_cast<const char*>(v.data()), v.size()); }
std::string key_hex() {
  const auto k = test_key();
  return hex(reinterpret_cast<const char*>(k.data()), k.size());
}

// The stream dictionary as "key:kind=value" items in serialised order;
// a root of any other shape gives a single "bad root" item.
Keys describe(const std::vector<uint8_t>& body) {
  plist_t root = nullptr;
  plist_from_bin(reinterpret_cast<const char*>(body.data()), static_cast<uint32_t>(body.size()), &root);
  if (root == nullptr) return {"undecodable"};
  plist_t streams = plist_dict_get_item(root, "streams");
  if (plist_get_node_type(root) != PLIST_DICT || plist_dict_get_size(root) != 1 || streams == nullptr ||
      plist_get_node_type(streams) != PLIST_ARRAY || plist_array_get_size(streams) != 1 ||
      plist_get_node_type(plist_array_get_item(streams, 0)) != PLIST_DICT) {
    plist_free(root);
    return {"bad root"};
  }
  plist_t stream = plist_array_get_item(streams, 0);
  Keys out;
  plist_dict_iter it = nullptr;
  // Each key is freed after copying, as libplist allocates it per step, and the iterator is freed
  // with std::free once a null key ends the walk.
  plist_dict_new_iter(stream, &it);
  for (;;) {
    char* key = nullptr;
    plist_t v = nullptr;
    plist_dict_next_item(stream, it, &key, &v);
    if (key == nullptr) break;
    std::string item = key;
    std::free(key);
    switch (plist_get_node_type(v)) {
      case PLIST_UINT: {
        uint64_t n = 0;
        plist_get_uint_val(v, &n);
        item += ":uint=" + std::to_string(n);
        break;
      }
      case PLIST_STRING: {
        uint64_t n = 0;
        const char* p = plist_get_string_ptr(v, &n);
        item += ":text=" + std::string(p, n);
        break;
      }
      case PLIST_BOOLEAN: {
        uint8_t b = 0;
        plist_get_bool_val(v, &b);
        item += std::string(":bool=") + (b ? "true" : "false");
        break;
      }
      case PLIST_DATA: {
        uint64_t n = 0;
        const char* p = plist_get_data_ptr(v, &n);
        item += ":data=" + hex(p, n);
        break;
      }
      default:
        item += ":other";
    }
    out.push_back(item);
  }
  std::free(it);
  plist_free(root);
  return out;
}

// Only the latency maximum varies, which separates the two production rows (132300 and 44100
// frames).
StreamConfig production(uint32_t latency_max) {
  StreamConfig c;
  c.codec = "ALAC";
  c.sample_rate = 44100;
  c.channels = 2;
  c.frames_per_packet = 352;
  c.stream_type = 96;
  c.payload_type = 96;
  c.compression_type = 2;
  c.audio_format = 0x40000;
  c.effective_bit_depth = 16;
  c.pcm_container_bits = 16;
  c.audio_type_policy = 1;
  c.latency_min = 22050;
  c.latency_max = latency_max;
  c.codec_config = kCookie;
  c.setup2_contract_name = "production_alac16";
  return c;
}

// The keys every body ends with, from ct on.
Keys tail(uint32_t ct, uint32_t spf, uint32_t sr, uint32_t lmin, uint32_t lmax) {
  return {"ct:uint=" + std::to_string(ct),          "spf:uint=" + std::to_string(spf),
          "sr:uint=" + std::to_string(sr),          "ch:uint=2",
          "latencyMin:uint=" + std::to_string(lmin), "latencyMax:uint=" + std::to_string(lmax),
          "controlPort:uint=6001",                  "streamConnectionID:uint=3735928559",
          "shk:data=" + key_hex()};
}
Keys cat(Keys a, const Keys& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
// effectiveBitDepth is expected as 24 and channels as 2 in every media block, whatever the config
// holds.
Keys media_keys(const std::string& codec, uint32_t pt, const std::string& format, const std::string& identity,
                uint32_t spf, uint32_t sr, uint32_t container) {
  return {"payloadType:uint=" + std::to_string(pt),
          "codec:text=" + codec,
          "codecName:text=" + codec,
          "formatName:text=" + format,
          "streamIdentity:text=" + identity,
          "codecFrameSize:uint=" + std::to_string(spf),
          "sampleRate:uint=" + std::to_string(sr),
          "channels:uint=2",
          "effectiveBitDepth:uint=24",
          "pcmContainerBits:uint=" + std::to_string(container)};
}

// EXPECT rather than ASSERT keeps the test running on a refusal. The empty body then describes as
// "undecodable", so the row still fails visibly.
std::vector<uint8_t> build(const StreamConfig& c, const std::vector<uint8_t>& arg = {}) {
  std::vector<uint8_t> body;
  std::string reason;
  EXPECT_TRUE(build_setup2_request(c, 6001, 0xDEADBEEF, test_key(), arg, body, reason)) << reason;
  EXPECT_FALSE(body.empty());
  return body;
}

struct Setup2Case {
  const char* label;
  StreamConfig cfg;
  std::vector<uint8_t> arg;  // codec configuration argument
  Keys want;
};

// Traced across the rows: compression type 4, or the name aac in any case, selects AAC with ct 4,
// 1024 frames and no asc. A rate of 44100 changes audioFormat to 4194304 and the names. Stream
// type 103 sets both type and payloadType to 103.
TEST(Setup2Body, StreamDictionaryTable) {
  StreamConfig aac;
  aac.codec = "AAC";
  StreamConfig aac44 = aac;
  aac44.sample_rate = 44100;
  StreamConfig aac_all = aac;
  aac_all.codec_config = {1, 2, 3};
  // With every flag set, the stream gains format identity, isMedia and dynamic id keys before ct,
  // and its configuration bytes appear three times plus an fmtp after the shared tail.
  aac_all.emit_aac_config_keys = aac_all.emit_aac_fmtp = aac_all.emit_is_media = true;
  aac_all.emit_supports_dynamic_stream_id = aac_all.emit_stream_format_keys = true;
  aac_all.audio_type_policy = 3;
  // ALAC is 24-bit only at 48000. Then it gets audioFormat 2097152 and the stream format keys
  // without any flag, while at 44100 it falls back to the plain ALAC layout.
  StreamConfig alac24;
  alac24.codec = "alac";
  alac24.sample_rate = 48000;
  alac24.effective_bit_depth = 24;
  StreamConfig alac24_at_44k = alac24;
  alac24_at_44k.sample_rate = 44100;
  alac24_at_44k.audio_type_policy = 2;
  StreamConfig buffered_aac = aac;
  buffered_aac.stream_type = 103;
  buffered_aac.audio_type_policy = -1;
  StreamConfig realtime_negative = production(132300);
  realtime_negative.audio_type_policy = -1;
  StreamConfig policy4 = production(132300);
  policy4.audio_type_policy = 4;
  StreamConfig no_cookie = production(132300);
  no_cookie.codec_config.clear();
  StreamConfig ct4_is_aac;
  ct4_is_aac.compression_type = 4;
  ct4_is_aac.codec = "alac ";  // a trailing blank selects no family by name
  const std::vector<uint8_t> other_cookie(24, 0x5A);

  // Policies seen below: 1 gives an integer audioType equal to the stream type. 2 gives text
  // default and 3 gives text media. 4 drops the key. -1 gives the integer on a type 96 stream and
  // drops it on type 103.
  const Keys prod_head = {"type:uint=96", "audioFormat:uint=262144", "audioMode:text=default", "audioType:uint=96"};
  const std::vector<Setup2Case> cases = {
      {"production, MusicStreaming_2000ms", production(132300), {},
       cat(cat(prod_head, tail(2, 352, 44100, 22050, 132300)), {"asc:data=" + hex(kCookie)})},
      {"production, Monitoring_60ms", production(44100), {},
       cat(cat(prod_head, tail(2, 352, 44100, 22050, 44100)), {"asc:data=" + hex(kCookie)})},
      {"codec configuration argument wins", production(44100), other_cookie,
       cat(cat(prod_head, tail(2, 352, 44100, 22050, 44100)), {"asc:data=" + hex(other_cookie)})},
      {"no configuration bytes, no asc", no_cookie, {}, cat(prod_head, tail(2, 352, 44100, 22050, 132300))},
      {"AAC by name only",
       aac,
       {},
       cat(cat({"type:uint=96", "audioFormat:uint=8388608", "audioMode:text=media"},
               media_keys("aac", 96, "AAC/F24/48000/2", "AAC_48000_F24_2_candidate", 1024, 48000, 32)),
           tail(4, 1024, 48000, 22050, 132300))},
      {"AAC at 44100",
       aac44,
       {},
       cat(cat({"type:uint=96", "audioFormat:uint=4194304", "audioMode:text=media"},
               media_keys("aac", 96, "AAC/F24/44100/2", "AAC_44100_F24_2_candidate", 1024, 44100, 32)),
           tail(4, 1024, 44100, 22050, 132300))},
      {"AAC with every emission flag",
       aac_all,
       {},
       cat(cat(cat(cat({"type:uint=96", "audioFormat:uint=8388608", "audioMode:text=media"},
                       media_keys("aac", 96, "AAC/F24/48000/2", "AAC_48000_F24_2_candidate", 1024, 48000, 32)),
                   {"ssrcStreamFormatIdentity:uint=8388608", "streamFormat:uint=8388608", "audioType:text=media",
                    "isMedia:bool=true", "supportsDynamicStreamID:bool=true"}),
               tail(4, 1024, 48000, 22050, 132300)),
           {"codecConfig:data=010203", "aacConfig:data=010203", "extradata:data=010203",
            "fmtp:text=AAC_48000_F24_2_candidate_no_alac_fmtp"})},
      {"buffered AAC: payload 103, no audioType",
       buffered_aac,
       {},
       cat(cat({"type:uint=103", "audioFormat:uint=8388608", "audioMode:text=media"},
               media_keys("aac", 103, "AAC/F24/48000/2", "AAC_48000_F24_2_candidate", 1024, 48000, 32)),
           tail(4, 1024, 48000, 22050, 132300))},
      {"ALAC 24-bit at 48000",
       alac24,
       {},
       cat(cat(cat({"type:uint=96", "audioFormat:uint=2097152", "audioMode:text=media"},
                   media_keys("alac", 96, "ALAC/S24/48000/2", "ALAC_48000_S24_2_candidate", 352, 48000, 24)),
               {"ssrcStreamFormatIdentity:uint=2097152", "streamFormat:uint=2097152"}),
           tail(2, 352, 48000, 22050, 132300))},
      {"ALAC 24-bit at 44100 is plain ALAC", alac24_at_44k, {},
       cat({"type:uint=96", "audioFormat:uint=262144", "audioMode:text=default", "audioType:text=default"},
           tail(2, 352, 44100, 22050, 132300))},
      {"negative policy on a realtime stream is an integer audioType", realtime_negative, {},
       cat(cat(prod_head, tail(2, 352, 44100, 22050, 132300)), {"asc:data=" + hex(kCookie)})},
      {"policy 4 leaves audioType out", policy4, {},
       cat(cat({"type:uint=96", "audioFormat:uint=262144", "audioMode:text=default"},
               tail(2, 352, 44100, 22050, 132300)),
           {"asc:data=" + hex(kCookie)})},
      {"compression type 4 is AAC whatever the name",
       ct4_is_aac,
       {},
       cat(cat({"type:uint=96", "audioFormat:uint=8388608", "audioMode:text=media"},
               media_keys("aac", 96, "AAC/F24/48000/2", "AAC_48000_F24_2_candidate", 1024, 48000, 32)),
           tail(4, 1024, 48000, 22050, 132300))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(describe(build(c.cfg, c.arg)), c.want);
  }
}

// latencyMin: an override wins; otherwise the configured frames; otherwise 0
// only when the experiment switch is on, else 22050.
TEST(Setup2Body, LatencyRules) {
  std::string reason;
  // Clears the switch first so that no row depends on the surrounding environment, and clears it
  // again at the end so later tests do not see the last row's value.
  ASSERT_TRUE(env_unset("QOZYPRO_ALLOW_EXPERIMENTAL_LATENCY0", reason));
  struct Row {
    const char* label;
    const char* env;  // nullptr: unset
    uint32_t min_frames, max_frames;
    bool min_set;
    uint32_t min_override;
    bool max_set;
    uint32_t max_override;
    uint32_t want_min, want_max;
  };
  const Row rows[] = {
      {"defaults", nullptr, 0, 0, false, 0, false, 0, 22050, 132300},
      {"switch TRUE", "TRUE", 0, 0, false, 0, false, 0, 0, 132300},
      {"switch on", "on", 0, 44100, false, 0, false, 0, 0, 44100},
      {"switch debug is not on", "debug", 0, 0, false, 0, false, 0, 22050, 132300},
      {"switch empty", "", 0, 0, false, 0, false, 0, 22050, 132300},
      {"configured frames beat the switch", "1", 11025, 0, false, 0, false, 0, 11025, 132300},
      {"overrides win", "1", 11025, 44100, true, 352, true, 88200, 352, 88200},
      {"override of zero", nullptr, 11025, 44100, true, 0, true, 0, 0, 0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    if (r.env) {
      ASSERT_TRUE(env_set("QOZYPRO_ALLOW_EXPERIMENTAL_LATENCY0", r.env, reason));
    } else {
      ASSERT_TRUE(env_unset("QOZYPRO_ALLOW_EXPERIMENTAL_LATENCY0", reason));
    }
    StreamConfig c = production(r.max_frames);
    c.latency_min = r.min_frames;
    c.use_latency_min_override = r.min_set;
    c.latency_min_override_frames = r.min_override;
    c.use_latency_max_override = r.max_set;
    c.latency_max_override_frames = r.max_override;
    EXPECT_EQ(qozypro_effective_setup2_latency_min(c), r.want_min);
    const Keys keys = describe(build(c));
    // Indexes 8 and 9 hold because the production layout has four head keys, including audioType,
    // followed by ct, spf, sr and ch.
    EXPECT_EQ(keys.at(8), "latencyMin:uint=" + std::to_string(r.want_min));
    EXPECT_EQ(keys.at(9), "latencyMax:uint=" + std::to_string(r.want_max));
  }
  ASSERT_TRUE(env_unset("QOZYPRO_ALLOW_EXPERIMENTAL_LATENCY0", reason));
}

TEST(Setup2Body, PythonPlistlibReadsTheProductionBody) {
  const auto body = build(production(132300));
  char path[] = "/tmp/qov_setup2_XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, body.data(), body.size()), static_cast<ssize_t>(body.size()));
  close(fd);
  // Python dictionaries keep insertion order, so items() lists the keys in the order they were
  // serialised. Bytes are printed as hex to match key_hex and the cookie dump.
  const auto r = qov::test::run_program(
      {"/usr/bin/python3", "-c",
       "import plistlib,sys\n"
       "d=plistlib.load(open(sys.argv[1],'rb'),fmt=plistlib.FMT_BINARY)\n"
       "assert list(d)==['streams'] and len(d['streams'])==1\n"
       "s=d['streams'][0]\n"
       "print(','.join('%s=%s'%(k,v.hex() if isinstance(v,bytes) else v) for k,v in s.items()))",
       path});
  unlink(path);
  ASSERT_TRUE(r.exited && r.exit_status == 0) << r.output;
  EXPECT_EQ(r.output,
            "type=96,audioFormat=262144,audioMode=default,audioType=96,ct=2,spf=352,sr=44100,ch=2,latencyMin=22050,"
            "latencyMax=132300,controlPort=6001,streamConnectionID=3735928559,shk=" +
                key_hex() + ",asc=" + hex(kCookie) + "\n");
}

// Traced: the name aac matches in any case, and so does an empty name with audioFormat 0x400000 or
// 0x800000. An AAC ct of 0 becomes 4, while 7 is kept. ALAC-24 needs an exact name, 48000 and
// either 24-bit depth or format 0x200000. Every other ALAC falls back to the 16-bit, 44100 name
// with ct 2.
TEST(Setup2Predicates, FamiliesAndNames) {
  struct Row {
    const char* name;
    uint32_t rate, depth, format, ct;
    bool aac, alac24;
    const char* format_name;
    uint32_t ct_value;
  };
  const Row rows[] = {
      {"ALAC", 44100, 16, 0x40000, 2, false, false, "ALAC/S16/44100/2", 2},
      {"aAc", 0, 0, 0, 0, true, false, "AAC/F24/48000/2", 4},
      {"", 44100, 0, 0x400000, 0, true, false, "AAC/F24/44100/2", 4},
      {"", 0, 0, 0x800000, 7, true, false, "AAC/F24/48000/2", 7},
      {"ALAC", 48000, 0, 0x200000, 0, false, true, "ALAC/S24/48000/2", 2},
      {"alacx", 48000, 24, 0, 0, false, false, "ALAC/S16/44100/2", 2},
      {"alac", 48000, 16, 0, 0, false, false, "ALAC/S16/44100/2", 2},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    StreamConfig c;
    c.codec = r.name;
    c.sample_rate = r.rate;
    c.effective_bit_depth = r.depth;
    c.audio_format = r.format;
    c.compression_type = r.ct;
    EXPECT_EQ(qozypro_setup2_cfg_is_aac(c), r.aac);
    EXPECT_EQ(qozypro_setup2_cfg_is_alac24(c), r.alac24);
    EXPECT_EQ(qozypro_setup2_format_name(c), r.format_name);
    EXPECT_EQ(qozypro_setup2_ct_value(c), r.ct_value);
  }
}

// The switch is cleared so the production line shows latencyMin 22050. The cookie appears only as
// its fnv64 hash, never as raw bytes.
TEST(Setup2Report, ProductionAndAacLines) {
  std::string reason;
  ASSERT_TRUE(env_unset("QOZYPRO_ALLOW_EXPERIMENTAL_LATENCY0", reason));
  const StreamConfig prod = production(132300);
  const auto body = build(prod);
  EXPECT_EQ(setup2_candidate_contract_report_kix(prod, body, 6001, 0xDEADBEEF),
            "setup2_contract_name=production_alac16 bplist_header=bplist00 body_len=" + std::to_string(body.size()) +
                " stream_type=96 stream_class=type96_realtime rtp_payload_type=96 airplay_buffered_audio=false"
                " audioType_policy=1 emit_isMedia=false emit_supportsDynamicStreamID=false codec=alac"
                " format_name=ALAC/S16/44100/2"
                " stream_identity=ALAC_44100_S16_2_production_or_ap2_realtime_candidate audioFormat=0x40000 ct=2"
                " spf=352 codec_frame_size=352 sr=44100 ch=2 latencyMin=22050 latencyMax=132300"
                " local_control_port=6001 streamConnectionID=3735928559 shk_len=32 aac_config_len=0"
                " aac_config_hash_only=none alac_asc_len=24 asc_hash_only=" +
                fnv64_hex(kCookie) +
                " raop_fmtp_absent_for_aac=false qoT103_native_alac_mirror_reused=false no_raw_keys=true");
  StreamConfig aac;
  aac.codec = "aac";
  aac.stream_type = 103;
  aac.codec_config = {9, 9};
  // An empty body reports a short header and length 0. Stream type 103 is reported as buffered,
  // and the unset payload type as 0.
  const std::string line = setup2_candidate_contract_report_kix(aac, {}, 1, 2);
  for (const char* want : {"setup2_contract_name=selected_setup2_contract bplist_header=short body_len=0 ",
                           " stream_class=type103_buffered rtp_payload_type=0 airplay_buffered_audio=true ",
                           " codec=aac format_name=AAC/F24/48000/2 stream_identity=AAC_48000_F24_2_candidate"
                           " audioFormat=0x800000 ct=4 spf=352 codec_frame_size=352 sr=44100 ch=2 ",
                           " aac_config_len=2 aac_config_hash_only=",
                           " alac_asc_len=0 asc_hash_only=none_for_aac raop_fmtp_absent_for_aac=true"
                           " qoT103_native_alac_mirror_reused=false no_raw_keys=true"}) {
    EXPECT_NE(line.find(want), std::string::npos) << want << "\n" << line;
  }
  // A production ALAC config moved to stream type 103 is reported as reusing the native mirror.
  StreamConfig mirror = production(0);
  mirror.stream_type = 103;
  EXPECT_NE(setup2_candidate_contract_report_kix(mirror, {}, 1, 2).find(" qoT103_native_alac_mirror_reused=true "),
            std::string::npos);
}

}  // namespace
}  // namespace qov::airplay_bplist
