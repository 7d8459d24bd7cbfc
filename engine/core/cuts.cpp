#include "core/cuts.hpp"

#include "base/errors.hpp"
#include "base/json_text.hpp"
#include "core/media_tools.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fmt/format.h>

extern char** environ;

namespace kestrio::core::cuts {

namespace detail {

std::array<float, 512> hist(const std::uint8_t* frame) {
  std::array<std::uint32_t, 512> counts{};
  for (std::size_t i = 0; i < FRAME_BYTES; i += 3)
    ++counts[(frame[i] >> 5) * 64 + (frame[i + 1] >> 5) * 8 + (frame[i + 2] >> 5)];
  std::array<float, 512> out{};
  constexpr float total = static_cast<float>(W * H);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<float>(counts[i]) / total;
  return out;
}

double change(const std::array<float, 512>& a, const std::array<float, 512>& b) {
  float sum = 0.0f;
  for (std::size_t i = 0; i < a.size(); ++i) sum += std::fabs(a[i] - b[i]);
  return static_cast<double>(sum);
}

std::vector<double> pick(const std::vector<double>& d, double threshold, int fps) {
  std::vector<double> out;
  const auto spacing = static_cast<long>(GAP * fps);
  long last = -1;
  for (std::size_t i = 1; i + 1 < d.size(); ++i) {
    if (d[i] < threshold || d[i] < d[i - 1] || d[i] < d[i + 1]) continue;
    const auto idx = static_cast<long>(i);
    if (last >= 0 && idx - last < spacing) continue;
    last = idx;
    out.push_back(base::round_half_even(static_cast<double>(i) / fps, 2));
  }
  return out;
}

}  // namespace detail

namespace {

// A child FFmpeg whose standard output is read here as a stream. Closing the read end first and
// then waiting, in that order, lets a child still writing end on the broken pipe.
class FrameStream {
 public:
  explicit FrameStream(const std::vector<std::string>& argv) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw base::RuntimeError("Couldn't start FFmpeg: no pipe.");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const int rc = posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    if (rc != 0) {
      ::close(fds[0]);
      throw base::RuntimeError(fmt::format("Couldn't start FFmpeg: {}.", std::strerror(rc)));
    }
    fd_ = fds[0];
  }
  ~FrameStream() { finish(); }
  FrameStream(const FrameStream&) = delete;
  FrameStream& operator=(const FrameStream&) = delete;

  // Fills `buf` whole; false when the stream ended first.
  bool read_exact(std::uint8_t* buf, std::size_t n) {
    std::size_t got = 0;
    while (got < n) {
      const ssize_t r = ::read(fd_, buf + got, n - got);
      if (r == 0) return false;
      if (r < 0) {
        if (errno == EINTR) continue;
        throw base::RuntimeError(fmt::format("Couldn't read FFmpeg's frames: {}.", std::strerror(errno)));
      }
      got += static_cast<std::size_t>(r);
    }
    return true;
  }

  void finish() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (pid_ > 0) {
      int status = 0;
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
    }
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
};

}  // namespace

std::vector<double> detect(const std::string& video, double threshold, int fps) {
  const std::string ffmpeg = media_tools::ffmpeg();
  const std::string graph = fmt::format("fps={},scale={}:{}", fps, W, H);
  FrameStream stream({ffmpeg, "-v", "error", "-nostdin", "-i", video, "-an", "-vf", graph, "-f", "rawvideo",
                      "-pix_fmt", "rgb24", "-"});
  std::vector<double> d;
  std::vector<std::uint8_t> frame(FRAME_BYTES);
  std::array<float, 512> prev{};
  while (stream.read_exact(frame.data(), frame.size())) {
    const auto h = detail::hist(frame.data());
    d.push_back(d.empty() ? 0.0 : detail::change(h, prev));
    prev = h;
  }
  stream.finish();
  return detail::pick(d, threshold, fps);
}

}  // namespace kestrio::core::cuts
