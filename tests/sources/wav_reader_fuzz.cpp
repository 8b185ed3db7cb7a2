// The WAV reader the file source falls back to when ffmpeg cannot decode:
// any byte string as a file is read without fault, and a success holds no
// more samples than the file had bytes for. The input is handed over as an
// anonymous in-memory file, so nothing is written to disk.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "sources/audio_file_decode.hpp"
#include "support/memfd_input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const int fd = qov::test::memfd_with("qov_wav_fuzz", data, size);
  const qov::WavPcmData wav = qov::decode_wav_pcm16_file(qov::test::memfd_path(fd));
  ::close(fd);
  if (wav.error.empty()) {
    // A header of 12 bytes, a fmt chunk of 8 + 16 and a data chunk head of 8.
    if (size < 44 || wav.bits_per_sample != 16 || 2 * wav.samples.size() + 44 > size) std::abort();
  } else if (!wav.samples.empty()) {
    std::abort();
  }
  return 0;
}
