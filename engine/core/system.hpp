#pragma once
// What the engine learns about the machine it runs on: how much memory it has and so whether it
// counts as a small machine, and which H.264 encoder (with which settings) really works here.
// Tool lookup itself is core/media_tools.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrio::core::system {

// Used whenever the installed memory can't be read: such a machine is not treated as small.
inline constexpr std::int64_t MEMORY_FALLBACK = 17179869184;  // 16 GiB
// A machine with at most this much memory is small (8 GB is, 16 GB is not).
inline constexpr std::int64_t SMALL_MACHINE_LIMIT = 12884901888;  // 12 GiB

// Installed memory in bytes (MemTotal on Linux, hw.memsize on macOS, the physical total on
// Windows); MEMORY_FALLBACK when it can't be read. Read once per engine process. Never throws.
std::int64_t memory_bytes();
// memory_bytes() in GiB, rounded half to even to one decimal (15.5), as reports show it.
double memory_gb();

// The small-machine verdict, asked afresh each call: PRAMBLE_SMALL_MACHINE "1" forces it on and
// "0" off (those exact texts only); otherwise memory_bytes() <= SMALL_MACHINE_LIMIT.
bool small_machine();

// The first of h264_videotoolbox, h264_nvenc, h264_qsv, h264_amf that FFmpeg lists and that passes
// a test encode here; none when none does. FFmpeg's MissingTool passes through.
std::optional<std::string> hardware_h264();

// FFmpeg's video encoder arguments for a file of `purpose` ("intermediate", "clip" or "final"):
// VideoToolbox or NVENC when one works (unless PRAMBLE_ENCODER is exactly "x264"), else libx264,
// else a working QSV, AMF or Media Foundation encoder at a fixed bit rate. Every list ends with
// "-pix_fmt", "yuv420p", so callers can put a rate cap before those two.
// Throws KeyError for an unknown purpose (before FFmpeg is asked), media_tools::MissingTool
// "This FFmpeg has no H.264 encoder this computer can use." when nothing fits, and passes
// FFmpeg's own MissingTool through.
std::vector<std::string> h264_args(std::string_view purpose = "intermediate");

// One short real encode (0.2 s of black 256x256 video into the null muxer) with `encoder`: true
// when FFmpeg exits 0. Kept per encoder until media_tools::reset_caches(). A run that can't start
// or takes over 60 seconds throws (a RuntimeError) and keeps nothing.
bool encoder_works(const std::string& encoder);

}  // namespace kestrio::core::system
