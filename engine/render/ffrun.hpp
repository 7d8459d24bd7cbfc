#pragma once
// The engine's one way of running FFmpeg and ffprobe. Callers pass FFmpeg's arguments (without
// the program and without "-y", the output last); the runner adds what every run needs:
// - the FFmpeg that core/media_tools found (its MissingTool passes through unchanged);
// - the progress report ("-progress pipe:1"), turned into a fraction of the expected length;
// - cancel through the caller's token, which works while FFmpeg prints nothing (a stalled network
//   input): FFmpeg's process group is stopped and Cancelled raised;
// - a lower priority ("nice") and a thread cap from the build speed, so the computer stays usable;
// - for web inputs (http:// and https://) the product's user agent, and a protocol whitelist so a
//   remote playlist can't make FFmpeg open local files or other protocols;
// - part names, so a half-written file never shows under its final name.
//
// Every call has its own child process and keeps nothing; any thread may call at any time.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancel.hpp"
#include "base/errors.hpp"
#include "base/json_text.hpp"
#include "base/record.hpp"

namespace kestrio::render::ffrun {

using base::Json;

// A cancelled long step. The same class every long operation raises, so a job ends "cancelled".
using base::Cancelled;

// A failed run of a media tool, with one message for the customer. Any web address in the message
// loses its query string (signed links carry their keys there). Not an expected failure: a job it
// escapes from fails with a report number.
class RenderError : public base::RuntimeError {
 public:
  explicit RenderError(const std::string& message);
  const char* kind() const noexcept override { return "RenderError"; }
};

// What the build speed asks of FFmpeg: `threads` 0 lets FFmpeg decide, `nice` 0 keeps the
// engine's own priority.
struct SpeedProfile {
  int threads = 0;
  int nice = 0;
};

// Where the build speed comes from, asked afresh at every run and capture (the storage settings
// install it at start-up). Until one is installed, or when it fails in any way, FFmpeg runs with
// threads 0 and nice 0. An empty function removes the source.
void set_speed_profile_source(std::function<SpeedProfile()> source);
// The current profile, with that fallback.
SpeedProfile speed_profile();

struct RunOptions {
  // Seconds of output this run is expected to make; progress is measured against it. At 0 or below
  // there is no progress during the run.
  double duration = 0;
  // Called on the calling thread with the fraction done (0..1), and with 1.0 after success.
  base::ProgressFn on_progress;
  // Cancelling it stops FFmpeg and raises Cancelled, also when it was cancelled just as FFmpeg ended.
  base::CancelToken cancel;
  // The folder FFmpeg runs in; relative paths in args and filter graphs resolve against it.
  std::optional<std::filesystem::path> cwd;
};

// Runs FFmpeg on `args` to the end. Throws Cancelled, RenderError "FFmpeg failed: " with the end
// of FFmpeg's error output (at most 1500 characters of its last 40 lines), MissingTool, or
// base::ProcessStartError when FFmpeg can't be started. A partial output stays for the caller.
void run(const std::vector<std::string>& args, const RunOptions& options = {});

// Runs FFmpeg on `args` (thread cap, no progress, FFmpeg's default log level) and returns its whole
// standard error, for analysis filters such as loudnorm and ebur128 that report there. Throws
// RenderError "FFmpeg failed: " with the last 1500 characters of standard error, or "FFmpeg took
// longer than <n> s" after `timeout` seconds (CAPTURE_LIMIT when none is given: nothing can cancel
// a capture, so it must not wait for ever on a stalled input).
inline constexpr double CAPTURE_LIMIT = 3600;
std::string capture(const std::vector<std::string>& args, std::optional<double> timeout = std::nullopt);

// The name a render of `out` writes to before finish(): beside `out`, unique to this call,
// "clip.mp4" -> "clip.<pid>-<n>.part.mp4" (the extension stays last so FFmpeg picks the format).
// Creates nothing.
std::filesystem::path part_path(const std::filesystem::path& out);

// Moves the finished `tmp` onto `out` (replacing it) and returns `out`. A permission error is
// tried again, up to 20 attempts 50 ms apart; when `out` already exists by then, the same render
// was finished by another thread, so `tmp` is dropped and `out` returned. Any other failure (a
// missing `tmp`) throws RuntimeError at once.
std::filesystem::path finish(const std::filesystem::path& tmp, const std::filesystem::path& out);

// ffprobe's report ("-show_format", "-show_streams") on a file or web address. `timeout` in
// seconds; none means PROBE_LIMIT, so a stalled web input can't hold its caller for ever. Throws RenderError
// "Reading <input> took longer than <n> s" or "Can't read media file <input>: <end of ffprobe's error text>",
// MissingTool, or the JSON parse error when ffprobe wrote no JSON.
inline constexpr double PROBE_LIMIT = 300;
Json probe(const std::string& input, std::optional<double> timeout = std::nullopt);

// The six facts the engine works with, in this (stored) key order.
struct MediaInfo {
  double duration = 0;  // seconds; 0 when nothing gives one
  int width = 0;        // of the first video stream; 0 without one
  int height = 0;
  bool has_video = false;
  bool has_audio = false;
  bool still = false;  // a single still picture
};

// probe() boiled down: see media_summary().
MediaInfo media_info(const std::string& input, std::optional<double> timeout = std::nullopt);
// The summary of a probe report: the first video and the first audio stream count; the duration
// is the format's, else the video stream's (or without video the audio stream's), else 0; a still
// is a one-frame video stream, or a picture codec (png, mjpeg, webp, bmp, tiff, gif) under 0.5 s.
// A report without "streams", a stream without "codec_type", or a video stream without "width" or
// "height" throws.
MediaInfo media_summary(const Json& report);
// Written with base::write_record: {"duration", "width", "height", "has_video", "has_audio",
// "still"} in that order.

// A local file as an FFmpeg input: its absolute path, so that no file name can be read as a
// protocol ("concat:", "http:" and the like).
std::string local_input(const std::string& path);

// `text` as one option value inside a -filter_complex graph (a file name, a font folder, a colour):
// escaped for the option level (\ ' :) and again for the graph level (\ ' [ ] , ;), so no
// character of it can end the value, the filter or the chain.
std::string filter_value(std::string_view text);

namespace detail {
// The user agent FFmpeg and ffprobe send for web inputs.
std::string user_agent();
// "-threads" and the count right before the last argument, unless threads is 0, args is empty or
// already holds "-threads".
std::vector<std::string> capped(const std::vector<std::string>& args, int threads);
// The priority prefix for niceness n: empty for 0 or when no "nice" program is on PATH, else its
// full path, "-n" and n.
std::vector<std::string> nice_prefix(int n);
// The fraction an "out_time_us=" line stands for, or nothing for another line or a value that is
// not a whole number.
std::optional<double> progress_of(std::string_view line, double duration);
// `text` with the query string of every web address in it removed.
std::string without_url_queries(std::string_view text);

using RenameFn = std::function<void(const std::filesystem::path& from, const std::filesystem::path& to,
                                    std::error_code& ec)>;
using SleepFn = std::function<void(std::chrono::milliseconds)>;
// finish() with its rename and its pause given, so the retries can be tested without waiting.
std::filesystem::path finish_with(const std::filesystem::path& tmp, const std::filesystem::path& out,
                                  const RenameFn& rename, const SleepFn& sleep);
}  // namespace detail

}  // namespace kestrio::render::ffrun

namespace kestrio::base {
template <>
const RecordSpec<render::ffrun::MediaInfo>& record_spec<render::ffrun::MediaInfo>();
}  // namespace kestrio::base
