#pragma once
// How much a video's picture moves and how its sound behaves, read the same way for a source clip
// the planners are about to place and for the finished video after the render. The picture is read
// as tiny grey frames twice a second; two neighbouring frames whose mean grey difference is under
// STILL_DIFF count as still. The sound is read as a level four times a second.
//
// FFmpeg runs through the one process runner with a time-out; nothing here keeps state, so any
// thread may call at any time.
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kestrio::render::watchcheck {

inline constexpr int FPS = 2;               // frame samples per second
inline constexpr int W = 64;                // frame sample width
inline constexpr int H = 36;                // frame sample height
inline constexpr double STILL_DIFF = 1.6;   // mean grey difference under which two frames are still

inline constexpr int RATE = 8000;           // sound samples per second, mono
inline constexpr double WIN = 0.25;         // seconds of sound per level reading
inline constexpr double SILENT_DB = -50.0;  // a reading below this is quiet
inline constexpr double SILENT_SECONDS = 1.5;
inline constexpr double JUMP_DB = 9.0;
inline constexpr double LOUDER_DB = 4.0;

// Frame samples in time order: each H x W grey values (0..255) as floats, row by row.
using Frames = std::vector<std::vector<float>>;

// The frame samples of the whole video. A file FFmpeg can't decode gives few or no frames; a
// missing FFmpeg (MissingTool), a failed start and the 600 s time-out reach the caller.
Frames samples(const std::string& video);

// The share (0..1) of still pairs among the pair differences of the stretch of `seconds` from
// `start`. 0.0 when the stretch gives fewer than 3 frames or can't be read at all.
double still_share(const std::string& path, double start, double seconds);

// Seconds (in steps of 0.5) from `start` that play before the picture holds still for `freeze`
// seconds or more; none when it never does, when the stretch is too short to measure or can't be
// read.
std::optional<double> moving_seconds(const std::string& path, double start, double seconds, double freeze = 2.0);

// The maximal runs of true flags of at least `min_len`, as (start, end) with end exclusive.
std::vector<std::pair<std::size_t, std::size_t>> runs(const std::vector<bool>& mask, std::size_t min_len);

// The sound level of every whole WIN window of the video in dB full scale (-180 for digital
// silence); empty when the video has no sound. Failures to run FFmpeg reach the caller.
std::vector<float> levels(const std::string& video);

// The silences and volume jumps a viewer hears.
struct Sound {
  std::vector<std::pair<double, double>> silence;  // [start, end], one decimal
  std::vector<std::pair<double, double>> jumps;    // [second, rise in dB], one decimal
};
Sound sound(const std::vector<float>& levels);

namespace detail {
// Raw gray bytes from FFmpeg as frames; an incomplete last frame is dropped.
Frames frames_of(const std::string& bytes);
// The mean absolute difference of each neighbouring pair of frames.
std::vector<double> pair_diffs(const Frames& frames);
// The FFmpeg arguments (after the program) that read the stretch as frame samples.
std::vector<std::string> stretch_args(const std::string& path, double start, double seconds);
// The levels of raw little-endian 32-bit float mono samples.
std::vector<float> levels_of(const std::string& bytes);
}  // namespace detail

}  // namespace kestrio::render::watchcheck
