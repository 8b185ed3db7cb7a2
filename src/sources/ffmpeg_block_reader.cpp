/*
 * Builds the ffmpeg decode command, spawns ffmpeg with its stdout piped and turns the raw float
 * stream into int16 samples as the bytes arrive. The expected order is start_ffmpeg or
 * open_ffmpeg_pipe, then read_more_ffmpeg_pipe until it returns false, then finish_ffmpeg for the
 * exit status, with take_frames draining `samples` in between. close, which the destructor also
 * runs, ends any decode still running. A float split across two reads waits in `carry` until its
 * four bytes are complete, so read sizes never need to line up with sample boundaries.
 */
#include "sources/ffmpeg_block_reader.hpp"

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "sources/sample_conversion.hpp"

namespace qov {

namespace {

// This is both the upper bound on one read and the size of the stack buffer in
// read_more_ffmpeg_pipe.
constexpr std::size_t kPipeReadBytes = 32768;
constexpr int kStopPollMs = 20;

// The word is built from explicit little-endian bytes, so the result does not depend on host byte
// order. memcpy then reinterprets the bits as a float.
float f32_from_le(const uint8_t* b) {
  const uint32_t bits = static_cast<uint32_t>(b[0]) | (static_cast<uint32_t>(b[1]) << 8) |
                        (static_cast<uint32_t>(b[2]) << 16) | (static_cast<uint32_t>(b[3]) << 24);
  float x = 0.0f;
  std::memcpy(&x, &bits, sizeof x);
  return x;
}

}  // namespace

std::string ffmpeg_input_operand(const std::string& path) {
  // A leading '/' cannot begin an option or a protocol name, so absolute paths pass unchanged. A
  // relative "-x.wav" becomes "file:-x.wav".
  if (!path.empty() && path[0] == '/') return path;
  return "file:" + path;
}

std::string ffmpeg_seek_seconds_text(uint64_t start_frame) {
  char buf[48];
  // For example, frame 66150 / 44100 = 1.5 s gives "1.500", so a seek is rounded to the
  // millisecond.
  std::snprintf(buf, sizeof buf, "%.3f", static_cast<double>(start_frame) / 44100.0);
  return buf;
}

std::vector<std::string> ffmpeg_f32le_decode_argv(const std::string& path, uint64_t start_frame) {
  std::vector<std::string> argv = {"ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error"};
  if (start_frame != 0) {
    // Placed before -i, -ss seeks the input; at frame 0 the option is left out.
    argv.push_back("-ss");
    argv.push_back(ffmpeg_seek_seconds_text(start_frame));
  }
  argv.emplace_back("-i");
  argv.push_back(ffmpeg_input_operand(path));
  for (const char* a : {"-vn", "-f", "f32le", "-acodec", "pcm_f32le", "-ac", "2", "-ar", "44100", "pipe:1"}) {
    argv.emplace_back(a);
  }
  return argv;
}

std::string child_wait_status_text(int wait_status) {
  if (WIFEXITED(wait_status)) return "exit_status=" + std::to_string(WEXITSTATUS(wait_status));
  if (WIFSIGNALED(wait_status)) return "signal=" + std::to_string(WTERMSIG(wait_status));
  return "wait_status=" + std::to_string(wait_status);
}

QoZyproWip016ePcmBlockReader::~QoZyproWip016ePcmBlockReader() { close(); }

bool QoZyproWip016ePcmBlockReader::start_ffmpeg(const std::string& file_path, uint64_t from_frame,
                                               std::string& reason) {
  SpawnRequest request;
  request.argv = ffmpeg_f32le_decode_argv(file_path, from_frame);
  request.stdin_mode = SpawnStdio::DevNull;
  request.stdout_mode = SpawnStdio::Pipe;
  request.stderr_mode = SpawnStdio::Inherit;
  // The error state and byte count are reset before the spawn, so a failed start does not keep a
  // previous decode's values.
  read_error_ = false;
  read_error_text_.clear();
  bytes_read_ = 0;
  if (!process_.start(request, reason)) {
    have_pipe_ = false;
    return false;
  }
  // eof is cleared once the spawn succeeds, even when no pipe came with it. A start without a
  // stdout descriptor still returns false.
  have_pipe_ = process_.stdout_fd() >= 0;
  eof = false;
  return have_pipe_;
}

bool QoZyproWip016ePcmBlockReader::open_ffmpeg_pipe(const std::string& file_path, uint64_t from_frame,
                                                   std::string& log) {
  std::string reason;
  if (!start_ffmpeg(file_path, from_frame, reason)) {
    log += "qoAP_ WIP016E_FFMPEG_BLOCK_PIPE_OPEN_FAIL: reason=pipe_open_failed ffmpeg_on_path_required=true\n";
    return false;
  }
  log += "qoAP_ WIP016E_FFMPEG_BLOCK_PIPE_OPEN: decoder=ffmpeg_pipe output=f32le_44100_stereo block_pump=true "
         "quantize_at_airplay_boundary=true full_raw_vector=false full_pcm_vector=false start_frame=" +
         std::to_string(from_frame) + "\n";
  return true;
}

void QoZyproWip016ePcmBlockReader::convert_bytes(const uint8_t* data, std::size_t n) {
  std::size_t i = 0;
  if (!carry.empty()) {
    // For example, with 3 bytes carried from the last read, need is 1, and the first byte of this
    // read completes that float. If the read is shorter than need, carry just grows.
    const std::size_t need = 4 - carry.size();
    const std::size_t k = n < need ? n : need;
    carry.insert(carry.end(), data, data + k);
    i = k;
    if (carry.size() == 4) {
      samples.push_back(f32_to_i16(f32_from_le(carry.data())));
      carry.clear();
    }
  }
  samples.reserve(samples.size() + (n - i) / 4);
  for (; i + 4 <= n; i += 4) samples.push_back(f32_to_i16(f32_from_le(data + i)));
  // The 1 to 3 bytes left over wait here for the next read.
  if (i < n) carry.assign(data + i, data + n);
}

bool QoZyproWip016ePcmBlockReader::read_more_ffmpeg_pipe(const std::atomic<bool>* stop) {
  const int fd = process_.stdout_fd();
  if (!have_pipe_ || fd < 0) {
    eof = true;
    return false;
  }
  if (stop != nullptr) {
    // A decoder that stalls must not keep the producer from seeing a stop.
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, kStopPollMs);
    if (stop->load()) return true;
    // A wait that ends without data, or is interrupted by a signal, counts as progress with
    // nothing read, so the caller re-checks its stop flag. Any other poll error falls through to
    // the read.
    if (r == 0 || (r < 0 && errno == EINTR)) return true;
  }
  uint8_t buf[kPipeReadBytes];
  ssize_t n = -1;
  do {
    // The read is retried on EINTR, so a signal does not look like a pipe failure.
    n = ::read(fd, buf, sizeof buf);
  } while (n < 0 && errno == EINTR);
  // A return of 0 is the end of ffmpeg's output. A negative return is recorded so that
  // finish_ffmpeg reports it ahead of the exit status.
  if (n <= 0) {
    if (n < 0) {
      read_error_ = true;
      read_error_text_ = std::string("pipe read failed: ") + std::strerror(errno);
    }
    eof = true;
    return false;
  }
  bytes_read_ += static_cast<uint64_t>(n);
  convert_bytes(buf, static_cast<std::size_t>(n));
  return true;
}

bool QoZyproWip016ePcmBlockReader::finish_ffmpeg(std::string& reason) {
  // The call is refused only when the process is neither started nor known to have exited.
  if (!process_.started() && !process_.has_exited()) {
    reason = "ffmpeg_not_running";
    return false;
  }
  // stdout is closed before the wait, so an ffmpeg still writing gets a broken pipe instead of
  // blocking while this side waits.
  process_.close_stdout();
  have_pipe_ = false;
  if (process_.started() && !process_.wait_for_exit(std::chrono::milliseconds(kFfmpegExitWaitMs))) {
    process_.terminate();
    reason = "ffmpeg_did_not_exit_after_end_of_output";
    return false;
  }
  const int status = process_.wait_status();
  // A read error wins over a clean exit, since the output that reached this reader was incomplete.
  if (read_error_) {
    reason = read_error_text_;
    return false;
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    reason = "ffmpeg_" + child_wait_status_text(status);
    return false;
  }
  reason.clear();
  return true;
}

std::vector<int16_t> QoZyproWip016ePcmBlockReader::take_frames(uint64_t max_frames) {
  std::size_t n = samples.size();
  // For example, with 1001 samples buffered and max_frames 1000, all 1001 are taken and the odd
  // last one is dropped. That sample is gone from `samples` as well.
  if (n > 2 * max_frames) n = static_cast<std::size_t>(2 * max_frames);
  std::vector<int16_t> chunk(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(n));
  samples.erase(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(n));
  if (chunk.size() % 2 != 0) chunk.pop_back();
  return chunk;
}

void QoZyproWip016ePcmBlockReader::close() {
  process_.close_stdout();
  // Closing the pipe first lets ffmpeg end on its broken output; the group is
  // then terminated and reaped, so no decoder outlives its reader.
  if (process_.started()) process_.terminate(std::chrono::milliseconds(200));
  have_pipe_ = false;
  samples.clear();
  carry.clear();
  eof = false;
  // Resets the reader to its freshly constructed state, apart from path, start_frame and the
  // counters that the next start resets.
  decoder = "none";
}

}  // namespace qov
