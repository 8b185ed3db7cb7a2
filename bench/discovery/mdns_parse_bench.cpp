// Parser cost per datagram: a typical answer burst of one receiver, and the
// worst a hostile sender can do within one datagram (every record owner a
// pointer into one long compressed name). The name-length bound keeps the
// second linear in the datagram size.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "discovery/mdns_wire.hpp"

namespace {

struct Pkt {
  std::vector<uint8_t> b;
  void u8(uint8_t v) { b.push_back(v); }
  void u16(uint16_t v) {
    u8(static_cast<uint8_t>(v >> 8));
    u8(static_cast<uint8_t>(v));
  }
  void name(const std::string& dotted) {
    std::size_t pos = 0;
    while (pos < dotted.size()) {
      std::size_t dot = dotted.find('.', pos);
      if (dot == std::string::npos) dot = dotted.size();
      u8(static_cast<uint8_t>(dot - pos));
      b.insert(b.end(), dotted.begin() + static_cast<long>(pos), dotted.begin() + static_cast<long>(dot));
      pos = dot + 1;
    }
    u8(0);
  }
  void rr(const std::string& owner, uint16_t type, const std::vector<uint8_t>& rdata) {
    name(owner);
    u16(type);
    u16(0x8001);
    u16(0);
    u16(120);
    u16(static_cast<uint16_t>(rdata.size()));
    b.insert(b.end(), rdata.begin(), rdata.end());
  }
};

std::vector<uint8_t> typical_answer() {
  Pkt p;
  p.u16(0);
  p.u16(0x8400);
  p.u16(0);
  p.u16(5);
  p.u16(0);
  p.u16(0);
  Pkt target;
  target.name("Living Room._airplay._tcp.local");
  p.rr("_airplay._tcp.local", 12, target.b);
  Pkt srv;
  srv.u16(0);
  srv.u16(0);
  srv.u16(7000);
  srv.name("living-room.local");
  p.rr("Living Room._airplay._tcp.local", 33, srv.b);
  std::vector<uint8_t> txt;
  for (const std::string s : {"deviceid=AA:BB:CC:DD:EE:FF", "features=0x4A7FDFD5,0xBC157FDE", "model=AudioAccessory5,1",
                              "srcvers=770.8.1", "flags=0x18644", "pk=0123456789abcdef0123456789abcdef"}) {
    txt.push_back(static_cast<uint8_t>(s.size()));
    txt.insert(txt.end(), s.begin(), s.end());
  }
  p.rr("Living Room._airplay._tcp.local", 16, txt);
  p.rr("living-room.local", 1, {192, 168, 1, 20});
  std::vector<uint8_t> ll(16, 0);
  ll[0] = 0xfe;
  ll[1] = 0x80;
  ll[15] = 0x20;
  p.rr("living-room.local", 28, ll);
  return p.b;
}

std::vector<uint8_t> hostile_answer(std::size_t datagram) {
  Pkt p;
  p.u16(0);
  p.u16(0x8400);
  p.u16(0);
  p.u16(0xFFFF);
  p.u16(0);
  p.u16(0);
  // One long name (three 63-byte labels, the longest the parser still reads
  // after a pointer) carried as the rdata of a first record (owner: the
  // root name) at offset 23.
  const std::size_t labels = 3;
  p.u8(0);
  p.u16(99);
  p.u16(1);
  p.u16(0);
  p.u16(0);
  p.u16(static_cast<uint16_t>(labels * 64 + 1));
  for (std::size_t i = 0; i < labels; ++i) {
    p.u8(63);
    p.b.insert(p.b.end(), 63, 'x');
  }
  p.u8(0);
  // Records of an ignored type whose owner is a pointer to that name.
  while (p.b.size() + 12 <= datagram) {
    p.u16(0xC017);
    p.u16(99);
    p.u16(1);
    p.u16(0);
    p.u16(0);
    p.u16(0);
  }
  return p.b;
}

void BM_ParseTypicalAnswer(benchmark::State& state) {
  const auto pkt = typical_answer();
  for (auto _ : state) {
    qov::MdnsBrowseState st;
    qov::parse_mdns_packet(pkt, 3, "ipv6", st);
    benchmark::DoNotOptimize(st.instances.size());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * pkt.size()));
}
BENCHMARK(BM_ParseTypicalAnswer);

void BM_ParseHostileDatagram(benchmark::State& state) {
  const auto pkt = hostile_answer(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    qov::MdnsBrowseState st;
    qov::parse_mdns_packet(pkt, 0, "ipv4", st);
    benchmark::DoNotOptimize(st.malformed_drops);
  }
}
BENCHMARK(BM_ParseHostileDatagram)->Arg(1500)->Arg(9000)->Arg(65507)->Unit(benchmark::kMillisecond);

}  // namespace
