#include "render/ffrun.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>

#include "base/numbers.hpp"
#include "base/charset.hpp"
#include "base/atomic_file.hpp"
#include "base/process.hpp"
#include "base/regex.hpp"
#include "base/text.hpp"
#include "core/media_tools.hpp"
#include "providers/net/net.hpp"

namespace kestrio::render::ffrun {

namespace fs = std::filesystem;

namespace {

// FFmpeg's error output kept for a failure message: the last lines, and of them the last characters.
constexpr std::size_t kTailLines = 40;
constexpr std::size_t kFailureChars = 1500;
constexpr std::size_t kProbeErrorChars = 500;
// The time FFmpeg gets to end by itself after a cancel before it is killed.
constexpr std::chrono::milliseconds kStopGrace{200};
// FFmpeg's own outputs are read through callbacks; what run_process keeps besides is not used.
constexpr std::size_t kKeptOutput = 64 * 1024;

std::mutex& profile_mutex() {
  static std::mutex m;
  return m;
}

std::function<SpeedProfile()>& profile_source() {
  static std::function<SpeedProfile()> source;
  return source;
}

// Tool output as text: UTF-8 with undecodable bytes as U+FFFD.
std::string decoded(std::string_view bytes) { return base::decode_utf8_lossy(bytes); }

// Output read as text lines: "\r\n" and a lone "\r" become "\n".
std::string universal_newlines(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out += '\n';
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

// The last n code points of `text`.
std::string last_chars(std::string_view text, std::size_t n) {
  std::u32string points = base::decode_utf8(text);
  if (points.size() > n) points.erase(0, points.size() - n);
  return base::encode_utf8(points);
}

// A time-out in seconds as run_process takes it; beyond a year is as good as none.
std::chrono::milliseconds limit_of(double seconds) {
  return std::chrono::milliseconds(static_cast<long long>(std::ceil(std::clamp(seconds, 0.0, 3.2e7) * 1000)));
}

// A time-out as the messages give it: whole seconds.
long long seconds_text(double seconds) {
  return static_cast<long long>(base::round_half_even(std::clamp(seconds, 0.0, 3.2e7)));
}

std::string failure(std::string_view err) {
  return "FFmpeg failed: " + base::strip(last_chars(err, kFailureChars));
}

// The fixed start of every command line: the priority prefix, then the program.
std::vector<std::string> command_start(const SpeedProfile& profile, const std::string& program) {
  std::vector<std::string> cmd = detail::nice_prefix(profile.nice);
  cmd.push_back(program);
  return cmd;
}

// A JSON number, or text that holds one (ffprobe writes most numbers as text).
double number_of(const Json& v, std::string_view what) {
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) {
    const std::string text = base::strip(v.get<std::string>());
    char* end = nullptr;
    const double d = std::strtod(text.c_str(), &end);
    if (!text.empty() && end == text.c_str() + text.size()) return d;
  }
  throw base::RuntimeError(fmt::format("ffprobe reported a {} that is not a number.", what));
}

// A whole number written as text: blanks around, an optional sign, digits.
std::optional<double> whole_number(std::string_view text) {
  const auto n = base::whole_number_text(text);
  if (!n) return std::nullopt;
  return static_cast<double>(*n);
}

bool present(const Json& object, const char* key) {
  if (!object.is_object()) return false;
  auto it = object.find(key);
  return it != object.end() && !it->is_null() &&
         !(it->is_string() && it->get_ref<const std::string&>().empty());
}

}  // namespace

RenderError::RenderError(const std::string& message)
    : base::RuntimeError(detail::without_url_queries(message)) {}

void set_speed_profile_source(std::function<SpeedProfile()> source) {
  std::lock_guard lock(profile_mutex());
  profile_source() = std::move(source);
}

SpeedProfile speed_profile() {
  std::function<SpeedProfile()> source;
  {
    std::lock_guard lock(profile_mutex());
    source = profile_source();
  }
  if (!source) return {};
  try {
    return source();
  } catch (...) {
    // The build speed only tunes FFmpeg; a run never fails for want of it.
    return {};
  }
}

void run(const std::vector<std::string>& args, const RunOptions& options) {
  const SpeedProfile profile = speed_profile();
  std::vector<std::string> cmd = command_start(profile, core::media_tools::ffmpeg());
  for (const char* fixed :
       {"-hide_banner", "-nostdin", "-y", "-loglevel", "error", "-progress", "pipe:1", "-nostats"}) {
    cmd.emplace_back(fixed);
  }
  for (auto& a : detail::capped(core::media_tools::web_inputs(args), profile.threads)) cmd.push_back(std::move(a));

  std::deque<std::string> tail;
  base::ProcessOptions po;
  po.cwd = options.cwd;
  po.cancel = options.cancel;
  po.kill_grace = kStopGrace;
  po.max_output_bytes = kKeptOutput;
  po.on_stderr_line = [&tail](const std::string& line) {
    tail.push_back(decoded(line) + "\n");
    if (tail.size() > kTailLines) tail.pop_front();
  };
  const bool measured = options.on_progress && options.duration > 0;
  po.on_stdout_line = [&](const std::string& line) {
    if (options.cancel.cancelled()) throw Cancelled();
    if (!measured) return;
    if (auto fraction = detail::progress_of(line, options.duration)) options.on_progress(*fraction);
  };

  // Throws Cancelled, or what a callback threw, only once FFmpeg's process group is gone.
  const base::ProcessResult result = base::run_process(cmd, po);
  if (options.cancel.cancelled()) throw Cancelled();
  if (result.exit_code != 0) {
    std::string err;
    for (const auto& line : tail) err += line;
    throw RenderError(failure(err));
  }
  if (options.on_progress) options.on_progress(1.0);
}

std::string capture(const std::vector<std::string>& args, std::optional<double> timeout) {
  const SpeedProfile profile = speed_profile();
  std::vector<std::string> cmd = command_start(profile, core::media_tools::ffmpeg());
  cmd.emplace_back("-hide_banner");
  cmd.emplace_back("-nostdin");
  for (auto& a : detail::capped(core::media_tools::web_inputs(args, false), profile.threads)) cmd.push_back(std::move(a));
  base::ProcessOptions po;
  po.timeout = limit_of(timeout.value_or(CAPTURE_LIMIT));
  const base::ProcessResult result = base::run_process(cmd, po);
  if (result.timed_out) {
    throw RenderError(
        fmt::format("FFmpeg took longer than {} s", seconds_text(timeout.value_or(CAPTURE_LIMIT))));
  }
  std::string err = universal_newlines(decoded(result.err));
  if (result.exit_code != 0) throw RenderError(failure(err));
  return err;
}

fs::path part_path(const fs::path& out) {
  return base::unique_part_path(out);
}

fs::path finish(const fs::path& tmp, const fs::path& out) {
  return detail::finish_with(
      tmp, out,
      [](const fs::path& from, const fs::path& to, std::error_code& ec) { fs::rename(from, to, ec); },
      [](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); });
}

Json probe(const std::string& input, std::optional<double> timeout) {
  std::vector<std::string> cmd = {core::media_tools::ffprobe(), "-v", "error"};
  if (core::media_tools::is_web(input)) {
    cmd.insert(cmd.end(), {"-user_agent", detail::user_agent(), "-protocol_whitelist",
                           std::string(core::media_tools::WEB_PROTOCOLS)});
  }
  cmd.insert(cmd.end(), {"-print_format", "json", "-show_format", "-show_streams", input});

  const double limit = timeout.value_or(PROBE_LIMIT);
  base::ProcessOptions po;
  po.timeout = limit_of(limit);
  const base::ProcessResult result = base::run_process(cmd, po);
  if (result.timed_out)
    throw RenderError(fmt::format("Reading {} took longer than {} s", input, seconds_text(limit)));
  if (result.exit_code != 0) {
    const std::string err = base::strip(universal_newlines(decoded(result.err)));
    throw RenderError("Can't read media file " + input + ": " + last_chars(err, kProbeErrorChars));
  }
  return base::json_parse(decoded(result.out));
}

MediaInfo media_info(const std::string& input, std::optional<double> timeout) {
  return media_summary(probe(input, timeout));
}

MediaInfo media_summary(const Json& report) {
  const Json* video = nullptr;
  const Json* audio = nullptr;
  for (const Json& stream : report.at("streams")) {
    const Json& type = stream.at("codec_type");
    if (!video && type == "video") video = &stream;
    if (!audio && type == "audio") audio = &stream;
  }

  MediaInfo info;
  const Json format = report.is_object() && report.contains("format") ? report["format"] : Json::object();
  if (present(format, "duration")) {
    info.duration = number_of(format["duration"], "duration");
  } else if (const Json* chosen = video ? video : audio; chosen && present(*chosen, "duration")) {
    info.duration = number_of((*chosen)["duration"], "duration");
  }

  if (video) {
    static const std::vector<std::string> kPictureCodecs = {"png", "mjpeg", "webp", "bmp", "tiff", "gif"};
    std::string codec;
    if (auto it = video->find("codec_name"); it != video->end() && it->is_string())
      codec = it->get<std::string>();
    double frames = 0;
    if (present(*video, "nb_frames")) {
      const Json& n = (*video)["nb_frames"];
      std::optional<double> whole = n.is_number_integer() ? std::optional<double>(n.get<double>())
                                    : n.is_string()       ? whole_number(n.get<std::string>())
                                                          : std::nullopt;
      if (!whole) throw base::RuntimeError("ffprobe reported a frame count that is not a whole number.");
      frames = *whole;
    }
    const bool picture_codec =
        std::find(kPictureCodecs.begin(), kPictureCodecs.end(), codec) != kPictureCodecs.end();
    info.still = (picture_codec && info.duration < 0.5) || frames == 1;
    info.width = static_cast<int>(number_of(video->at("width"), "width"));
    info.height = static_cast<int>(number_of(video->at("height"), "height"));
  }
  info.has_video = video != nullptr;
  info.has_audio = audio != nullptr;
  return info;
}

namespace detail {

// Read at each call, as the network layer's other readers of the web do.
std::string user_agent() {
  return providers::net::USER_AGENT;
}

std::vector<std::string> capped(const std::vector<std::string>& args, int threads) {
  if (threads == 0 || args.empty() || std::find(args.begin(), args.end(), "-threads") != args.end())
    return args;
  std::vector<std::string> out(args.begin(), args.end() - 1);
  out.emplace_back("-threads");
  out.push_back(std::to_string(threads));
  out.push_back(args.back());
  return out;
}

std::vector<std::string> nice_prefix(int n) {
  if (n == 0) return {};
  const auto program = base::find_program("nice");
  if (!program) return {};
  return {program->string(), "-n", std::to_string(n)};
}

std::optional<double> progress_of(std::string_view line, double duration) {
  constexpr std::string_view kKey = "out_time_us=";
  if (duration <= 0 || !line.starts_with(kKey)) return std::nullopt;
  const auto micros = whole_number(line.substr(kKey.size()));
  if (!micros) return std::nullopt;
  return std::min(1.0, std::max(0.0, *micros / 1'000'000.0 / duration));
}

std::string without_url_queries(std::string_view text) {
  // A web address runs to the next blank or quote; its query from "?" to there, leaving trailing
  // punctuation that belongs to the sentence (as in "https://host/a.mp4?sig=x: Server returned").
  static const base::Regex kQuery(R"((https?://[^\s?#"'<>]*)\?[^\s#"'<>]*?(?=[.,;:!)\]]*(?:[\s#"'<>]|$)))",
                                  {.case_insensitive = true});
  return kQuery.replace(text, "$1");
}

fs::path finish_with(const fs::path& tmp, const fs::path& out, const RenameFn& rename, const SleepFn& sleep) {
  constexpr int kAttempts = 20;
  for (int attempt = 1;; ++attempt) {
    std::error_code ec;
    rename(tmp, out, ec);
    if (!ec) return out;
    const bool permission = ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted;
    if (permission) {
      std::error_code exists_ec;
      if (fs::exists(out, exists_ec)) {
        // Another thread finished the same render first; this copy is not needed.
        std::error_code remove_ec;
        fs::remove(tmp, remove_ec);
        return out;
      }
      if (attempt < kAttempts) {
        sleep(std::chrono::milliseconds(50));
        continue;
      }
    }
    throw base::RuntimeError(
        fmt::format("Couldn't move the finished file {} into place ({}).", out.string(), ec.message()));
  }
}

}  // namespace detail

std::string local_input(const std::string& path) {
  return std::filesystem::absolute(path).lexically_normal().string();
}

std::string filter_value(std::string_view text) {
  auto escape = [](std::string_view in, std::string_view special) {
    std::string out;
    for (char ch : in) {
      if (special.find(ch) != std::string_view::npos) out += '\\';
      out += ch;
    }
    return out;
  };
  return escape(escape(text, "\\':"), "\\'[],;");
}

}  // namespace kestrio::render::ffrun

namespace kestrio::base {

using render::ffrun::MediaInfo;

template <>
const RecordSpec<MediaInfo>& record_spec<MediaInfo>() {
  static const auto spec = RecordSpec<MediaInfo>("MediaInfo")
                               .field("duration", &MediaInfo::duration)
                               .field("width", &MediaInfo::width)
                               .field("height", &MediaInfo::height)
                               .field("has_video", &MediaInfo::has_video)
                               .field("has_audio", &MediaInfo::has_audio)
                               .field("still", &MediaInfo::still);
  return spec;
}

}  // namespace kestrio::base
