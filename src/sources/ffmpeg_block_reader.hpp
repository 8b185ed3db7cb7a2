#pragma once
// Audio files are decoded by the external ffmpeg program: it reads the file,
// decodes and resamples it and writes raw little-endian 32-bit float stereo at
// 44100 Hz to a pipe, which this reader turns into int16 samples as the bytes
// arrive. Both the whole-file decode and the block file producer read through
// it, so the command line, the exit-status check and the float rule live once.
//
// ffmpeg is started through the spawn helper, never through a shell: the path
// travels as one argv element, in its own process group, with no descriptor
// of this program open in it. A path ffmpeg could read as an option ("-...")
// or as a protocol URL ("name:...") is given the "file:" prefix, so the file
// the user chose is the only thing ffmpeg opens.
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "core/process_spawn.hpp"

namespace qov {

inline constexpr const char* kFfmpegBlockReaderDecoder = "ffmpeg_f32le_pipe_block_reader_quantize_at_airplay_boundary";
// How long ffmpeg may take to exit once its output has ended before it is
// killed and the decode counts as failed.
inline constexpr int kFfmpegExitWaitMs = 5000;

// The input operand of ffmpeg's "-i": absolute paths as they are, every other
// path behind "file:" (ffmpeg's local-file protocol strips it again).
std::string ffmpeg_input_operand(const std::string& path);
// start_frame / 44100 in seconds, fixed, three decimals ("1.500").
std::string ffmpeg_seek_seconds_text(uint64_t start_frame);
// ffmpeg -hide_banner -nostdin -loglevel error [-ss S] -i <operand> -vn -f f32le
// -acodec pcm_f32le -ac 2 -ar 44100 pipe:1; no seek option for frame 0.
std::vector<std::string> ffmpeg_f32le_decode_argv(const std::string& path, uint64_t start_frame);
// "exit_status=N" or "signal=N" for a raw wait status.
std::string child_wait_status_text(int wait_status);

class QoZyproWip016ePcmBlockReader {
 public:
  QoZyproWip016ePcmBlockReader() = default;
  QoZyproWip016ePcmBlockReader(const QoZyproWip016ePcmBlockReader&) = delete;
  QoZyproWip016ePcmBlockReader& operator=(const QoZyproWip016ePcmBlockReader&) = delete;
  ~QoZyproWip016ePcmBlockReader();

  // Starts ffmpeg for the path from start_frame and appends the OPEN (or
  // OPEN_FAIL) line to log. Does not close a running decode and sets neither
  // path, start_frame nor decoder: the caller does that around it.
  bool open_ffmpeg_pipe(const std::string& path, uint64_t start_frame, std::string& log);
  // The same without a log line; the spawn failure goes to reason.
  bool start_ffmpeg(const std::string& path, uint64_t start_frame, std::string& reason);
  // One read of at most 32768 bytes, converted into `samples`. False when
  // nothing more can come (end of output, read error or no decode running;
  // `eof` is then set). With a stop flag the read waits at most 20 ms for data
  // and returns true with nothing read when the wait ends or stop is set.
  bool read_more_ffmpeg_pipe(const std::atomic<bool>* stop = nullptr);
  // After the output ended: waits for ffmpeg to exit (killing it after
  // kFfmpegExitWaitMs) and reads its status. True only for exit status 0
  // after an output read without error; otherwise reason says why.
  bool finish_ffmpeg(std::string& reason);
  // Moves up to max_frames whole frames from the front of `samples` (an odd
  // last sample of the taken part is dropped).
  std::vector<int16_t> take_frames(uint64_t max_frames);
  // Stops a decode still running, drops what is buffered; eof false, decoder "none".
  void close();

  bool running() const { return process_.started(); }
  // Output bytes read since the last start.
  uint64_t bytes_read() const { return bytes_read_; }

  std::string path;
  uint64_t start_frame = 0;
  bool eof = false;
  std::string decoder = "none";
  std::vector<int16_t> samples;
  std::vector<uint8_t> carry;

 private:
  void convert_bytes(const uint8_t* data, std::size_t n);

  SpawnedProcess process_;
  bool have_pipe_ = false;
  bool read_error_ = false;
  std::string read_error_text_;
  uint64_t bytes_read_ = 0;
};

}  // namespace qov
