#include "render/watchcheck.hpp"

#include "base/json_text.hpp"
#include "base/numbers.hpp"
#include "base/process.hpp"
#include "core/media_tools.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace kestrio::render::watchcheck {

namespace {

constexpr std::size_t FRAME_BYTES = static_cast<std::size_t>(W) * H;

std::string sampling_filter() { return fmt::format("fps={},scale={}:{},format=gray", FPS, W, H); }

// FFmpeg's standard output for `args`; its exit status and error text are not looked at, since a
// damaged file simply gives fewer frames.
std::string read_output(const std::vector<std::string>& args, std::chrono::milliseconds limit) {
  std::vector<std::string> argv{core::media_tools::ffmpeg()};
  argv.insert(argv.end(), args.begin(), args.end());
  base::ProcessOptions options;
  options.timeout = limit;
  options.kill_grace = std::chrono::milliseconds(500);
  const auto result = base::run_process(argv, options);
  if (result.timed_out) throw base::RuntimeError("Reading the video took too long; it was stopped.");
  return result.out;
}

// The frames of a stretch, or none when FFmpeg can't be found, started or finished in time.
std::optional<Frames> stretch(const std::string& path, double start, double seconds) {
  try {
    return detail::frames_of(read_output(detail::stretch_args(path, start, seconds), std::chrono::seconds(60)));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

namespace detail {

Frames frames_of(const std::string& bytes) {
  const std::size_t n = bytes.size() / FRAME_BYTES;
  Frames out(n, std::vector<float>(FRAME_BYTES));
  const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data());
  for (std::size_t k = 0; k < n; ++k)
    for (std::size_t i = 0; i < FRAME_BYTES; ++i) out[k][i] = static_cast<float>(p[k * FRAME_BYTES + i]);
  return out;
}

std::vector<double> pair_diffs(const Frames& frames) {
  std::vector<double> out;
  for (std::size_t k = 0; k + 1 < frames.size(); ++k) {
    double sum = 0.0;
    for (std::size_t i = 0; i < frames[k].size(); ++i) sum += std::fabs(frames[k + 1][i] - frames[k][i]);
    out.push_back(sum / static_cast<double>(frames[k].size()));
  }
  return out;
}

std::vector<std::string> stretch_args(const std::string& path, double start, double seconds) {
  return {"-v", "error", "-ss", fmt::format("{:.2f}", std::max(0.0, start)), "-t", fmt::format("{:.2f}", seconds),
          "-i", path, "-an", "-vf", sampling_filter(), "-f", "rawvideo", "-"};
}

std::vector<float> levels_of(const std::string& bytes) {
  const std::size_t count = bytes.size() / sizeof(float);
  const auto k = static_cast<std::size_t>(RATE * WIN);
  const std::size_t n = count / k;
  std::vector<float> out;
  out.reserve(n);
  for (std::size_t w = 0; w < n; ++w) {
    double sq = 0.0;
    for (std::size_t i = 0; i < k; ++i) {
      float s = 0.0f;
      std::memcpy(&s, bytes.data() + (w * k + i) * sizeof(float), sizeof(float));
      sq += static_cast<double>(s) * static_cast<double>(s);
    }
    out.push_back(static_cast<float>(20.0 * std::log10(std::sqrt(sq / static_cast<double>(k)) + 1e-9)));
  }
  return out;
}

}  // namespace detail

Frames samples(const std::string& video) {
  return detail::frames_of(read_output(
      {"-v", "error", "-i", video, "-an", "-vf", sampling_filter(), "-f", "rawvideo", "-"}, std::chrono::seconds(600)));
}

double still_share(const std::string& path, double start, double seconds) {
  const auto frames = stretch(path, start, seconds);
  if (!frames || frames->size() < 3) return 0.0;
  const auto diffs = detail::pair_diffs(*frames);
  const auto still = std::count_if(diffs.begin(), diffs.end(), [](double d) { return d < STILL_DIFF; });
  return static_cast<double>(still) / static_cast<double>(diffs.size());
}

std::optional<double> moving_seconds(const std::string& path, double start, double seconds, double freeze) {
  const auto frames = stretch(path, start, seconds);
  if (!frames || frames->size() < 3) return std::nullopt;
  const auto diffs = detail::pair_diffs(*frames);
  std::vector<bool> mask;
  for (double d : diffs) mask.push_back(d < STILL_DIFF);
  const auto min_len = static_cast<std::size_t>(std::max(1.0, std::floor(freeze * FPS)));
  const auto found = runs(mask, min_len);
  if (found.empty()) return std::nullopt;
  return static_cast<double>(found.front().first) / FPS;
}

std::vector<std::pair<std::size_t, std::size_t>> runs(const std::vector<bool>& mask, std::size_t min_len) {
  std::vector<std::pair<std::size_t, std::size_t>> out;
  bool open = false;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= mask.size(); ++i) {
    const bool flag = i < mask.size() && mask[i];
    if (flag && !open) {
      open = true;
      start = i;
    } else if (!flag && open) {
      if (i - start >= min_len) out.emplace_back(start, i);
      open = false;
    }
  }
  return out;
}

std::vector<float> levels(const std::string& video) {
  return detail::levels_of(read_output(
      {"-v", "error", "-i", video, "-vn", "-ac", "1", "-ar", std::to_string(RATE), "-f", "f32le", "-"},
      std::chrono::seconds(600)));
}

Sound sound(const std::vector<float>& levels) {
  Sound out;
  const double dur = static_cast<double>(levels.size()) * WIN;
  std::vector<bool> quiet;
  for (float l : levels) quiet.push_back(l < SILENT_DB);
  const auto min_run = static_cast<std::size_t>(SILENT_SECONDS / WIN);
  for (const auto& [s, e] : runs(quiet, min_run)) {
    const double start = static_cast<double>(s) * WIN;
    const double end = static_cast<double>(e) * WIN;
    if (start > 1.0 && (end < dur - 1.5 || static_cast<double>(e - s) * WIN >= 5.0))
      out.silence.emplace_back(base::round_half_even(start, 1), base::round_half_even(end, 1));
  }
  const auto per = static_cast<std::size_t>(base::round_half_even(1.0 / WIN));
  const std::size_t k = levels.size() / per;
  if (k == 0) return out;
  std::vector<double> level(k);
  for (std::size_t j = 0; j < k; ++j) {
    double power = 0.0;
    for (std::size_t i = 0; i < per; ++i) power += std::pow(10.0, static_cast<double>(levels[j * per + i]) / 10.0);
    level[j] = 10.0 * std::log10(power / static_cast<double>(per));
  }
  std::vector<double> loud;
  for (double l : level)
    if (l > SILENT_DB) loud.push_back(l);
  const double usual = loud.empty() ? 0.0 : base::median(loud);
  double last = -99.0;
  for (std::size_t i = 4; i < k; ++i) {
    const double before = base::median({level[i - 4], level[i - 3], level[i - 2], level[i - 1]});
    const double rise = level[i] - before;
    if (before > -40.0 && rise >= JUMP_DB && level[i] >= usual + LOUDER_DB && static_cast<double>(i) - last > 4.0) {
      out.jumps.emplace_back(base::round_half_even(static_cast<double>(i), 1), base::round_half_even(rise, 1));
      last = static_cast<double>(i);
    }
  }
  return out;
}

}  // namespace kestrio::render::watchcheck
