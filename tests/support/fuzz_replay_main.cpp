// Replays the files named on the command line (a seed corpus) or, without
// any, a fixed set of seeded random inputs through a libFuzzer entry point
// when the build has no libFuzzer.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <random>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

// A corpus file that cannot be opened or read fails the run: replaying an
// empty input in its place would pass while the seed was never tried.
bool read_whole_file(const char* path, std::vector<uint8_t>& out) {
  std::FILE* f = std::fopen(path, "rb");
  if (f == nullptr) return false;
  out.clear();
  uint8_t chunk[4096];
  size_t n = 0;
  while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) out.insert(out.end(), chunk, chunk + n);
  const bool ok = std::ferror(f) == 0;
  std::fclose(f);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<uint8_t> bytes;
  for (int i = 1; i < argc; ++i) {
    if (!read_whole_file(argv[i], bytes)) {
      std::fprintf(stderr, "fuzz replay: cannot read corpus file %s\n", argv[i]);
      return 1;
    }
    LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
  }
  if (argc > 1) {
    std::printf("fuzz replay: %d files\n", argc - 1);
    return 0;
  }
  std::mt19937_64 rng(0x716f5641534bULL);
  std::vector<uint8_t> buf;
  for (int round = 0; round < 20000; ++round) {
    const size_t n = rng() % 1500;
    buf.resize(n);
    for (auto& b : buf) b = static_cast<uint8_t>(rng());
    LLVMFuzzerTestOneInput(buf.data(), buf.size());
  }
  std::printf("fuzz replay: 20000 random inputs\n");
  return 0;
}
