// The pair-pipe consumer of a dual-mono worker reading whatever its pipe
// holds: here the input as an anonymous in-memory file, which the consumer
// reads to its end. It feeds exactly the leading run of records whose header
// is good and whose serials count up from 0, stops at the first other record
// or at a cut-off record, always reports the fault of an unexpected end, and
// leaves the pair clock unbound.
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "pipeline/pcm_reservoir.hpp"
#include "pipeline/stream_handle.hpp"
#include "rtp/pair_clock.hpp"
#include "sources/pair_pipe_consumer.hpp"
#include "sources/pair_record.hpp"
#include "support/memfd_input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const int fd = qov::test::memfd_with("qov_pair_pipe_fuzz", data, size);
  // The records the consumer should take, counted here on their own.
  uint64_t expected = 0;
  for (std::size_t at = 0; at + qov::kAlpha09PairRecordBytes <= size; at += qov::kAlpha09PairRecordBytes) {
    const qov::QoAlpha09PairPcmRecord r = qov::decode_pair_record(data + at);
    std::string why;
    if (!qov::pair_record_header_ok(r, why) || r.serial != expected) break;
    ++expected;
  }
  qov::StreamHandle stream;
  qov::PcmReservoir reservoir;
  std::atomic<bool> stop{false};
  const bool clean = qov::qoalpha09_consume_pair_fifo_to_reservoir(qov::test::memfd_path(fd), stream,
                                                                   reservoir, stop);
  ::close(fd);
  if (clean || reservoir.ingress_frames.load() != expected * qov::kAlpha09PairRecordFrames ||
      qov::g_alpha09_pair_clock_active.load())
    std::abort();
  return 0;
}
