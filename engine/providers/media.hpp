#pragma once
// The FFmpeg runner as the providers see it. The runner (render/ffrun) sits in a higher layer than
// the providers, so the providers reach it through this hook, which the render layer installs at
// start-up (render::install_provider_media). Adapters convert and measure audio only through here.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/cancel.hpp"

namespace kestrio::providers::media {

// A video's length and frame size as the media probe reads them.
struct Shape {
  double seconds = 0.0;
  int width = 0;
  int height = 0;
};

struct Runner {
  // Runs FFmpeg on `args` (the runner's own leading options are added by it); cancelling the token
  // stops FFmpeg and throws base::Cancelled. Throws the runner's errors.
  std::function<void(const std::vector<std::string>& args, const base::CancelToken& cancel)> run;
  // The length in seconds of a media file as the media probe reads it (0 when it reports none).
  std::function<double(const std::string& path)> duration;
  // The length and the first video stream's frame size; throws the probe's errors, and gives up
  // after `timeout` seconds.
  std::function<Shape(const std::string& path, double timeout)> shape;
};

// Puts the runner in place for every later call (an empty Runner removes it).
void install(Runner runner);

// The longest a conversion of one recording may take.
inline constexpr double CONVERT_LIMIT = 3600;

// Runs FFmpeg through the installed runner. It stops on `cancel` (base::Cancelled) or after
// `timeout` seconds, which gives ProviderError "Converting the recording took longer than <n>
// minutes. Try a shorter recording.". Without a runner: base::RuntimeError.
void run(const std::vector<std::string>& args, const base::CancelToken* cancel, double timeout = CONVERT_LIMIT);

// The probe's length of a media file, through the installed runner.
double duration(const std::string& path);

// The length and frame size of a video through the installed runner's probe; nothing when there
// is no runner, the probe fails or times out after `timeout` seconds, or the file has no video.
std::optional<Shape> shape(const std::string& path, double timeout);

// The text to hand FFmpeg for a local file: "file:" and the absolute path, so nothing in the name
// (a leading "-", "concat:", "http:", a "|") can make FFmpeg read anything but that one file.
std::string input_arg(const std::string& path);

}  // namespace kestrio::providers::media
