#include "support/media.hpp"

#include <fmt/format.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/process.hpp"

namespace kestrio::testing {
namespace {

void run_ffmpeg(std::vector<std::string> args, const std::filesystem::path& out) {
  auto ffmpeg = base::find_program("ffmpeg");
  if (!ffmpeg) throw std::runtime_error("ffmpeg is not installed (scripts/install-deps.sh installs it)");
  args.insert(args.begin(), {ffmpeg->string(), "-nostdin", "-hide_banner", "-loglevel", "error", "-y"});
  args.push_back(out.string());
  base::ProcessOptions options;
  options.timeout = std::chrono::seconds(60);
  auto result = base::run_process(args, options);
  if (result.timed_out || result.exit_code != 0) {
    throw std::runtime_error(
        fmt::format("ffmpeg could not make {} (exit {}): {}", out.string(), result.exit_code, result.err));
  }
}

}  // namespace

void make_test_video(const std::filesystem::path& path, double seconds, int width, int height, int fps,
                     bool with_audio) {
  std::vector<std::string> args{"-f", "lavfi", "-i",
                                fmt::format("testsrc2=size={}x{}:rate={}", width, height, fps)};
  if (with_audio) {
    args.insert(args.end(), {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000"});
  }
  args.insert(args.end(), {"-t", fmt::format("{}", seconds), "-pix_fmt", "yuv420p"});
  run_ffmpeg(std::move(args), path);
}

void make_test_tone(const std::filesystem::path& path, double seconds, double frequency, int sample_rate) {
  run_ffmpeg({"-f", "lavfi", "-i", fmt::format("sine=frequency={}:sample_rate={}", frequency, sample_rate),
              "-t", fmt::format("{}", seconds), "-ac", "1", "-c:a", "pcm_s16le"},
             path);
}

void make_test_audio(const std::filesystem::path& path, double seconds, int sample_rate, int channels) {
  run_ffmpeg({"-f", "lavfi", "-i", fmt::format("sine=frequency=440:sample_rate={}", sample_rate), "-t",
              fmt::format("{}", seconds), "-ac", fmt::format("{}", channels)},
             path);
}

void make_media(const std::filesystem::path& path, const std::vector<std::string>& args) { run_ffmpeg(args, path); }

void make_test_image(const std::filesystem::path& path, int width, int height) {
  run_ffmpeg({"-f", "lavfi", "-i", fmt::format("testsrc2=size={}x{}", width, height), "-frames:v", "1"},
             path);
}

}  // namespace kestrio::testing
