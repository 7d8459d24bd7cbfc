#include "core/cuts.hpp"

#include "base/errors.hpp"
#include "base/json_text.hpp"
#include "core/media_tools.hpp"

#include "base/process.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string_view>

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

std::vector<double> detect(const std::string& video, const base::CancelToken& cancel, std::chrono::milliseconds timeout,
                           double threshold, int fps) {
  const std::string ffmpeg = media_tools::ffmpeg();
  const std::string graph = fmt::format("fps={},scale={}:{}", fps, W, H);
  std::vector<double> d;
  std::string frame;  // the bytes of the frame being filled
  frame.reserve(FRAME_BYTES);
  std::array<float, 512> prev{};
  base::ProcessOptions options;
  options.cancel = cancel;
  options.timeout = timeout;
  // FFmpeg blocked on its input ignores SIGTERM; nothing it holds is worth waiting for.
  options.kill_grace = std::chrono::milliseconds(500);
  // Frames arrive in pieces of any size; each whole frame is reduced to its histogram at once,
  // so memory holds one frame however long the video is.
  options.on_stdout_bytes = [&](std::string_view bytes) {
    while (!bytes.empty()) {
      const std::size_t take = std::min(bytes.size(), FRAME_BYTES - frame.size());
      frame.append(bytes.substr(0, take));
      bytes.remove_prefix(take);
      if (frame.size() < FRAME_BYTES) return;
      const auto h = detail::hist(reinterpret_cast<const std::uint8_t*>(frame.data()));
      d.push_back(d.empty() ? 0.0 : detail::change(h, prev));
      prev = h;
      frame.clear();
    }
  };
  const auto run = base::run_process({ffmpeg, "-v", "error", "-nostdin", "-i", video, "-an", "-vf", graph, "-f",
                                      "rawvideo", "-pix_fmt", "rgb24", "-"},
                                     options);
  if (run.timed_out)
    throw base::RuntimeError("Finding the shots of " + std::filesystem::path(video).filename().string() +
                             " took too long; it was stopped.");
  return detail::pick(d, threshold, fps);
}

}  // namespace kestrio::core::cuts
