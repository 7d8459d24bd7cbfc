#pragma once
// Where a video cuts from one shot to the next. The video is sampled at a few frames a second,
// each sample shrunk to 96 x 54 and reduced to a colour histogram; a cut is a local peak of the
// change between neighbouring histograms. Frames are streamed from an FFmpeg child (run by the one
// process runner, so a cancel or the time-out stops it at once), so memory does
// not grow with the video's length beyond one number per sample. FFmpeg's own scene score is not
// used: it misses the cuts hidden in the short dissolves and photo moves of a finished edit.
#include "base/cancel.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace kestrio::core::cuts {

inline constexpr int FPS = 10;
inline constexpr double THRESHOLD = 0.45;
inline constexpr double GAP = 0.6;
inline constexpr int W = 96;
inline constexpr int H = 54;
inline constexpr std::size_t FRAME_BYTES = static_cast<std::size_t>(W) * H * 3;

// How long finding the cuts of a video may take: two minutes and twice its length (FFmpeg decodes
// the whole video, far faster than it plays).
inline std::chrono::milliseconds time_limit(double duration) {
  return std::chrono::milliseconds(120000 + static_cast<std::int64_t>(std::max(duration, 0.0) * 2000));
}

// The cut times of `video` in seconds (2 decimals, increasing): the time of each new shot's first
// sampled frame. A file FFmpeg can't read gives no cuts; a missing FFmpeg throws MissingTool.
// Cancelling `cancel` stops FFmpeg and throws Cancelled; a run longer than `timeout` is stopped and
// throws RuntimeError.
std::vector<double> detect(const std::string& video, const base::CancelToken& cancel = {},
                           std::chrono::milliseconds timeout = time_limit(3600), double threshold = THRESHOLD,
                           int fps = FPS);

namespace detail {
// 512 bins (R*64 + G*8 + B of the channel values divided by 32), summing to 1, of one rgb24 frame
// of FRAME_BYTES bytes.
std::array<float, 512> hist(const std::uint8_t* frame);
// The L1 distance of two histograms, summed in single precision.
double change(const std::array<float, 512>& a, const std::array<float, 512>& b);
// The cut times of a list of change values (element 0 is 0.0): inclusive local peaks at or above
// `threshold`, the earlier of two peaks closer than GAP winning.
std::vector<double> pick(const std::vector<double>& d, double threshold, int fps);
}  // namespace detail

}  // namespace kestrio::core::cuts
