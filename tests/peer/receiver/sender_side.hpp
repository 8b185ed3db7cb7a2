/*
 * Supplies the hand-made sender that the receiver tests drive and check against. hex_bytes and the
 * HKDF and ChaCha20-Poly1305 helpers produce the keys and sealed bytes that tests compare with
 * what the receiver makes, and seal_rtp builds one audio packet on top of evp_seal. encode_alac
 * yields the cookie, one access unit per 352-frame block, and the interleaved PCM those units
 * hold, so decoded output can be compared sample for sample. Udp and PlainRtsp carry the traffic;
 * PlainRtsp numbers requests with a rising CSeq and keeps unread bytes between answer calls, so
 * one read holding two answers, or half of one, still parses. setup1_body and setup2_body build
 * the two SETUP plists, and plist_numbers reads the port numbers back out of the answers.
 */
#pragma once
// The sender's half of a session, written by hand for the receiver's own
// tests: plain RTSP requests over TCP, the SETUP bodies made with libplist,
// RTP audio sealed with OpenSSL directly, ALAC made by libavcodec's encoder,
// HKDF done as two HMAC steps. Nothing here comes from the product or from the
// receiver under test.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <plist/plist.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace qov::peertest {

using Bytes = std::vector<uint8_t>;

// Separators (space, colon, newline) are skipped only where a byte pair starts, and a single
// leftover character at the end is dropped; for example "80 d5" gives {0x80, 0xD5}.
inline Bytes hex_bytes(const std::string& hex) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    while (i < hex.size() && (hex[i] == ' ' || hex[i] == ':' || hex[i] == '\n')) ++i;
    if (i + 1 >= hex.size()) break;
    out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// RFC 5869 with SHA-512 and one output block: PRK = HMAC(salt, ikm), T1 = HMAC(PRK, info | 01).
inline Bytes hkdf_sha512_32(const Bytes& ikm, const std::string& salt, const std::string& info) {
  // PRK is a full 64-byte SHA-512 output; the salt string is used as the HMAC key.
  uint8_t prk[64];
  unsigned int len = 0;
  HMAC(EVP_sha512(), salt.data(), static_cast<int>(salt.size()), ikm.data(), ikm.size(), prk, &len);
  Bytes msg(info.begin(), info.end());
  // Only the first block T1 is needed, so the counter byte is fixed at 1.
  msg.push_back(1);
  uint8_t t1[64];
  HMAC(EVP_sha512(), prk, 64, msg.data(), msg.size(), t1, &len);
  // 32 of T1's 64 bytes make the key, the ChaCha20 key size.
  return Bytes(t1, t1 + 32);
}

// ChaCha20-Poly1305 through EVP; returns ciphertext followed by the 16-byte tag.
inline Bytes evp_seal(const Bytes& key, const Bytes& nonce, const Bytes& aad, const Bytes& plain) {
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  // The ciphertext is the same length as the plaintext, followed by room for the 16-byte tag.
  Bytes out(plain.size() + 16, 0);
  int len = 0;
  EVP_EncryptInit_ex(c, EVP_chacha20_poly1305(), nullptr, nullptr, nullptr);
  // The 12-byte nonce length is set between the two init calls, before the key and nonce are
  // given.
  EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_IVLEN, 12, nullptr);
  EVP_EncryptInit_ex(c, nullptr, nullptr, key.data(), nonce.data());
  // Passing AAD with a null output buffer feeds it to Poly1305 only; the empty checks skip
  // zero-length updates.
  if (!aad.empty()) EVP_EncryptUpdate(c, nullptr, &len, aad.data(), static_cast<int>(aad.size()));
  if (!plain.empty()) EVP_EncryptUpdate(c, out.data(), &len, plain.data(), static_cast<int>(plain.size()));
  // For this stream cipher Final writes no bytes, so the tag read next goes into the 16 bytes
  // reserved after the ciphertext.
  EVP_EncryptFinal_ex(c, out.data() + plain.size(), &len);
  EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, 16, out.data() + plain.size());
  EVP_CIPHER_CTX_free(c);
  return out;
}

// Opens ciphertext|tag; nothing when the tag does not verify.
inline std::optional<Bytes> evp_open(const Bytes& key, const Bytes& nonce, const Bytes& aad, const Bytes& sealed) {
  // Anything shorter than 16 bytes cannot even hold the tag.
  if (sealed.size() < 16) return std::nullopt;
  const std::size_t n = sealed.size() - 16;
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  Bytes out(n, 0);
  Bytes tag(sealed.end() - 16, sealed.end());
  int len = 0;
  EVP_DecryptInit_ex(c, EVP_chacha20_poly1305(), nullptr, nullptr, nullptr);
  EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_IVLEN, 12, nullptr);
  EVP_DecryptInit_ex(c, nullptr, nullptr, key.data(), nonce.data());
  if (!aad.empty()) EVP_DecryptUpdate(c, nullptr, &len, aad.data(), static_cast<int>(aad.size()));
  if (n > 0) EVP_DecryptUpdate(c, out.data(), &len, sealed.data(), static_cast<int>(n));
  // The expected tag must be set before Final, which is where it gets compared.
  EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, 16, tag.data());
  uint8_t tail[16];
  // Final returns 1 only when the tag verifies; out already holds decrypted bytes, but they are
  // discarded on failure.
  const bool ok = EVP_DecryptFinal_ex(c, tail, &len) == 1;
  EVP_CIPHER_CTX_free(c);
  if (!ok) return std::nullopt;
  return out;
}

// Four zero bytes, then the counter little-endian; counter 1 gives 00 00 00 00 01 00 00 00 00 00
// 00 00.
inline Bytes frame_nonce(uint64_t counter) {
  Bytes n(12, 0);
  for (int i = 0; i < 8; ++i) n[4 + static_cast<std::size_t>(i)] = static_cast<uint8_t>(counter >> (8 * i));
  return n;
}

// One RTP audio packet: header, ciphertext, tag, the nonce trailer (the
// 64-bit counter nonce_high << 16 | seq, little-endian); nonce = 4 zero bytes |
// trailer; AAD = header bytes 4..11. nonce_high counts how often the sender's
// seq wrapped or went back, so that no nonce repeats under the key.
inline Bytes seal_rtp(const Bytes& key, uint16_t seq, uint32_t ts, uint32_t ssrc, uint8_t pt, bool marker,
                      const Bytes& payload, uint64_t nonce_high = 0) {
  // 0x80 is RTP version 2 with no padding, extension or CSRC; byte 1 is the marker bit OR'ed with
  // the payload type, and seq, timestamp and SSRC follow big-endian.
  Bytes h = {0x80,
             static_cast<uint8_t>((marker ? 0x80 : 0) | pt),
             static_cast<uint8_t>(seq >> 8),
             static_cast<uint8_t>(seq),
             static_cast<uint8_t>(ts >> 24),
             static_cast<uint8_t>(ts >> 16),
             static_cast<uint8_t>(ts >> 8),
             static_cast<uint8_t>(ts),
             static_cast<uint8_t>(ssrc >> 24),
             static_cast<uint8_t>(ssrc >> 16),
             static_cast<uint8_t>(ssrc >> 8),
             static_cast<uint8_t>(ssrc)};
  // For example nonce_high 1 and seq 2 give 0x10002; seq always fills the low 16 bits.
  const uint64_t counter = nonce_high << 16 | seq;
  Bytes trailer(8);
  for (std::size_t i = 0; i < 8; ++i) trailer[i] = static_cast<uint8_t>(counter >> (8 * i));
  // Four zero bytes plus the trailer, the same layout frame_nonce(counter) produces.
  Bytes nonce = {0, 0, 0, 0};
  nonce.insert(nonce.end(), trailer.begin(), trailer.end());
  // The AAD is the timestamp and SSRC; seq, in bytes 2..3, is not covered by the AAD but enters
  // the nonce through the trailer.
  const Bytes sealed = evp_seal(key, nonce, Bytes(h.begin() + 4, h.end()), payload);
  Bytes out = h;
  out.insert(out.end(), sealed.begin(), sealed.end());
  out.insert(out.end(), trailer.begin(), trailer.end());
  return out;
}

// 352-frame stereo blocks of a two-tone signal encoded by libavcodec's ALAC
// encoder; cookie is the 24-byte ALACSpecificConfig inside its extradata.
struct AlacStream {
  // 24 bytes when the encoder's extradata was long enough, otherwise empty.
  Bytes cookie;
  // One encoded access unit for each packet the encoder gave.
  std::vector<Bytes> units;
  std::vector<int16_t> pcm;  // interleaved, what the units hold
};

// If the encoder cannot be opened, an empty stream is returned, which callers catch by checking
// sizes.
inline AlacStream encode_alac(int blocks) {
  AlacStream s;
  const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_ALAC);
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  ctx->sample_rate = 44100;
  ctx->sample_fmt = AV_SAMPLE_FMT_S16P;
  // Default two-channel layout, so the encoder takes separate left and right planes (S16P).
  av_channel_layout_default(&ctx->ch_layout, 2);
  if (avcodec_open2(ctx, codec, nullptr) < 0) {
    avcodec_free_context(&ctx);
    return s;
  }
  // The encoder takes frames of any length up to its frame size; each 352-frame
  // block becomes one access unit that carries its own sample count.
  ctx->frame_size = 352;
  // Takes the 24 bytes starting at offset 12 of the extradata; shorter extradata leaves the cookie
  // empty.
  if (ctx->extradata_size >= 36) s.cookie.assign(ctx->extradata + 12, ctx->extradata + 36);
  AVFrame* f = av_frame_alloc();
  AVPacket* p = av_packet_alloc();
  for (int b = 0; b < blocks; ++b) {
    f->nb_samples = 352;
    f->format = AV_SAMPLE_FMT_S16P;
    // The buffer is requested again for each block because av_frame_unref at the end of the loop
    // releases it.
    av_channel_layout_copy(&f->ch_layout, &ctx->ch_layout);
    av_frame_get_buffer(f, 0);
    for (int i = 0; i < 352; ++i) {
      // Time runs on across blocks, so the tones continue from one block to the next.
      const double t = (b * 352 + i) / 44100.0;
      const auto l = static_cast<int16_t>(12000 * std::sin(2 * M_PI * 1000 * t));
      // The right channel adds a small ramp from -3 to +3 that repeats every 7 samples on top of
      // its tone.
      const auto r = static_cast<int16_t>(9000 * std::sin(2 * M_PI * 441 * t) + (i % 7) - 3);
      reinterpret_cast<int16_t*>(f->data[0])[i] = l;
      reinterpret_cast<int16_t*>(f->data[1])[i] = r;
      // s.pcm interleaves left and right, the order the decoder's output is compared in.
      s.pcm.push_back(l);
      s.pcm.push_back(r);
    }
    avcodec_send_frame(ctx, f);
    // Takes every packet the encoder has ready after each frame; nothing flushes the encoder after
    // the last block, so units holds only packets produced inside the loop.
    while (avcodec_receive_packet(ctx, p) == 0) {
      s.units.emplace_back(p->data, p->data + p->size);
      av_packet_unref(p);
    }
    av_frame_unref(f);
  }
  av_packet_free(&p);
  av_frame_free(&f);
  avcodec_free_context(&ctx);
  return s;
}

// A colon in the text selects IPv6; the port goes in network order, and false means the address
// text did not parse.
inline bool make_addr(const std::string& ip, uint16_t port, sockaddr_storage& ss, socklen_t& len) {
  ss = sockaddr_storage{};
  if (ip.find(':') != std::string::npos) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    len = sizeof *a;
    return inet_pton(AF_INET6, ip.c_str(), &a->sin6_addr) == 1;
  }
  auto* a = reinterpret_cast<sockaddr_in*>(&ss);
  a->sin_family = AF_INET;
  a->sin_port = htons(port);
  len = sizeof *a;
  return inet_pton(AF_INET, ip.c_str(), &a->sin_addr) == 1;
}

// A UDP socket of the hand-made sender.
class Udp {
 public:
  // Binding port 0 lets the kernel pick a free port, which getsockname then reads back into port_.
  explicit Udp(const std::string& ip) {
    sockaddr_storage ss{};
    socklen_t len = 0;
    make_addr(ip, 0, ss, len);
    fd_ = socket(ss.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    bind(fd_, reinterpret_cast<sockaddr*>(&ss), len);
    sockaddr_storage b{};
    socklen_t bl = sizeof b;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&b), &bl);
    port_ = ntohs(b.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&b)->sin6_port
                                          : reinterpret_cast<sockaddr_in*>(&b)->sin_port);
  }
  ~Udp() {
    if (fd_ >= 0) close(fd_);
  }
  Udp(const Udp&) = delete;
  Udp& operator=(const Udp&) = delete;
  uint16_t port() const { return port_; }
  // True only when the whole datagram went out.
  bool send_to(const std::string& ip, uint16_t port, const Bytes& d) const {
    sockaddr_storage ss{};
    socklen_t len = 0;
    make_addr(ip, port, ss, len);
    return sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&ss), len) == static_cast<ssize_t>(d.size());
  }
  // One datagram with its source, or nothing before the deadline.
  std::optional<Bytes> receive(int timeout_ms, std::string* from_ip = nullptr, uint16_t* from_port = nullptr) const {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) return std::nullopt;
    // 64 KiB is enough for any UDP datagram.
    uint8_t buf[65536];
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    const ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&ss), &len);
    if (n < 0) return std::nullopt;
    char text[INET6_ADDRSTRLEN] = {0};
    if (ss.ss_family == AF_INET6) {
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&ss)->sin6_addr, text, sizeof text);
      if (from_port) *from_port = ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
    } else {
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&ss)->sin_addr, text, sizeof text);
      if (from_port) *from_port = ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    }
    if (from_ip) *from_ip = text;
    return Bytes(buf, buf + n);
  }

 private:
  // -1 until socket succeeds; the destructor closes only a valid descriptor.
  int fd_ = -1;
  uint16_t port_ = 0;
};

// Returns the connected descriptor, or -1 after closing the socket when connect fails.
inline int tcp_connect(const std::string& ip, uint16_t port) {
  sockaddr_storage ss{};
  socklen_t len = 0;
  make_addr(ip, port, ss, len);
  const int fd = socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Reads what is there within timeout_ms: the bytes, or nothing on EOF/error
// (errno kept in *err).
inline std::optional<Bytes> recv_some(int fd, int timeout_ms, int* err = nullptr) {
  pollfd p{fd, POLLIN, 0};
  // A timeout gives an empty vector, not nullopt, so callers can tell "nothing yet" apart from end
  // of stream or error.
  if (poll(&p, 1, timeout_ms) <= 0) return Bytes{};
  uint8_t buf[65536];
  const ssize_t n = recv(fd, buf, sizeof buf, 0);
  if (n <= 0) {
    // Zero from recv is an orderly end of stream, reported as errno 0.
    if (err) *err = n == 0 ? 0 : errno;
    return std::nullopt;
  }
  return Bytes(buf, buf + n);
}

struct PlainAnswer {
  int status = 0;
  std::string head;
  Bytes body;
};

// Plain RTSP/1.0 over one TCP connection.
class PlainRtsp {
 public:
  // fd_ is -1 when the connection failed, which tests check through fd().
  PlainRtsp(const std::string& ip, uint16_t port) : fd_(tcp_connect(ip, port)) {}
  ~PlainRtsp() {
    if (fd_ >= 0) close(fd_);
  }
  PlainRtsp(const PlainRtsp&) = delete;
  PlainRtsp& operator=(const PlainRtsp&) = delete;
  int fd() const { return fd_; }
  bool send(const std::string& method, const std::string& uri, const std::vector<std::pair<std::string, std::string>>& headers,
            const Bytes& body = {}) {
    // CSeq starts at 1 and rises on every send, including requests whose answer is never read.
    std::string head = method + " " + uri + " RTSP/1.0\r\nCSeq: " + std::to_string(++cseq_) + "\r\n";
    for (const auto& [n, v] : headers) head += n + ": " + v + "\r\n";
    // Content-Length is added only for a non-empty body.
    if (!body.empty()) head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    head += "\r\n";
    Bytes wire(head.begin(), head.end());
    wire.insert(wire.end(), body.begin(), body.end());
    // MSG_NOSIGNAL makes a send on a closed connection return an error instead of raising SIGPIPE.
    return ::send(fd_, wire.data(), wire.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(wire.size());
  }
  // The next answer, or nothing when none came within timeout_ms.
  std::optional<PlainAnswer> answer(int timeout_ms = 5000) {
    // The deadline covers the whole answer, however many reads it takes.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      const std::string text(buf_.begin(), buf_.end());
      const std::size_t end = text.find("\r\n\r\n");
      if (end != std::string::npos) {
        PlainAnswer a;
        a.head = text.substr(0, end + 4);
        // "RTSP/1.0 " is 9 characters, so the three-digit status code sits at offsets 9..11.
        a.status = std::stoi(a.head.substr(9, 3));
        std::size_t cl = 0;
        // The header search is case-sensitive and needs the exact "Content-Length: " spelling;
        // without it the body is taken as empty.
        const std::size_t at = a.head.find("Content-Length: ");
        if (at != std::string::npos) cl = std::stoul(a.head.substr(at + 16));
        // Returns only once the whole body has arrived; otherwise reads more and parses again.
        if (buf_.size() >= end + 4 + cl) {
          a.body.assign(buf_.begin() + static_cast<std::ptrdiff_t>(end + 4),
                        buf_.begin() + static_cast<std::ptrdiff_t>(end + 4 + cl));
          // Bytes past this answer stay in buf_ for the next call.
          buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(end + 4 + cl));
          return a;
        }
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      // A timed-out read appends nothing and the loop re-checks the deadline; nullopt means end of
      // stream or an error, with the errno kept in last_errno_.
      const auto more = recv_some(fd_, static_cast<int>(left.count()), &last_errno_);
      if (!more) return std::nullopt;
      buf_.insert(buf_.end(), more->begin(), more->end());
    }
  }
  std::optional<PlainAnswer> request(const std::string& method, const std::string& uri,
                                     const std::vector<std::pair<std::string, std::string>>& headers,
                                     const Bytes& body = {}) {
    if (!send(method, uri, headers, body)) return std::nullopt;
    return answer();
  }
  int last_errno() const { return last_errno_; }

 private:
  int fd_ = -1;
  int cseq_ = 0;
  int last_errno_ = 0;
  Bytes buf_;
};

// Takes ownership of root and frees it after serialising.
inline Bytes plist_bin(plist_t root) {
  char* bin = nullptr;
  uint32_t len = 0;
  plist_to_bin(root, &bin, &len);
  Bytes out(reinterpret_cast<uint8_t*>(bin), reinterpret_cast<uint8_t*>(bin) + len);
  plist_to_bin_free(bin);
  plist_free(root);
  return out;
}

// A phase-1 SETUP body; the timing port is the sender's own timing socket, where the receiver
// sends its timing requests.
inline Bytes setup1_body(uint16_t timing_port) {
  plist_t d = plist_new_dict();
  plist_dict_set_item(d, "deviceID", plist_new_string("5A:3C:71:0E:9B:D4"));
  plist_dict_set_item(d, "sessionUUID", plist_new_string("0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0"));
  plist_dict_set_item(d, "timingPort", plist_new_uint(timing_port));
  plist_dict_set_item(d, "timingProtocol", plist_new_string("NTP"));
  return plist_bin(d);
}

// A phase-2 body with one stream dict inside a "streams" array; asc is set only for a non-empty
// cookie, and the whole tree is freed through root in plist_bin.
inline Bytes setup2_body(uint16_t control_port, const Bytes& key, const Bytes& cookie, uint64_t type = 96) {
  plist_t s = plist_new_dict();
  plist_dict_set_item(s, "type", plist_new_uint(type));
  plist_dict_set_item(s, "audioFormat", plist_new_uint(0x40000));
  plist_dict_set_item(s, "ct", plist_new_uint(2));
  plist_dict_set_item(s, "spf", plist_new_uint(352));
  plist_dict_set_item(s, "controlPort", plist_new_uint(control_port));
  plist_dict_set_item(s, "shk", plist_new_data(reinterpret_cast<const char*>(key.data()), key.size()));
  if (!cookie.empty())
    plist_dict_set_item(s, "asc", plist_new_data(reinterpret_cast<const char*>(cookie.data()), cookie.size()));
  plist_t a = plist_new_array();
  plist_array_append_item(a, s);
  plist_t root = plist_new_dict();
  plist_dict_set_item(root, "streams", a);
  return plist_bin(root);
}

// The numbers of a binary property-list dictionary answer, read with libplist.
inline std::map<std::string, uint64_t> plist_numbers(const Bytes& body, bool first_stream) {
  std::map<std::string, uint64_t> out;
  plist_t root = nullptr;
  plist_from_bin(reinterpret_cast<const char*>(body.data()), static_cast<uint32_t>(body.size()), &root);
  // A body that does not parse gives an empty map.
  if (root == nullptr) return out;
  plist_t d = root;
  if (first_stream) d = plist_array_get_item(plist_dict_get_item(root, "streams"), 0);
  for (const char* k : {"eventPort", "timingPort", "dataPort", "controlPort", "streamID", "type"}) {
    plist_t v = plist_dict_get_item(d, k);
    uint64_t u = 0;
    // Only unsigned integers are kept, so a missing key is absent from the map: count() tells
    // absence apart from zero, while operator[] gives 0 either way.
    if (v != nullptr && plist_get_node_type(v) == PLIST_UINT) {
      plist_get_uint_val(v, &u);
      out[k] = u;
    }
  }
  plist_free(root);
  return out;
}

}  // namespace qov::peertest
