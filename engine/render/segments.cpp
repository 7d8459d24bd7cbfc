#include "render/segments.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "base/atomic_file.hpp"
#include "base/hashing.hpp"
#include "base/json_text.hpp"
#include "base/text.hpp"
#include "core/picture.hpp"
#include "core/system.hpp"
#include "render/photomove.hpp"

namespace kestrio::render::segments {

namespace fs = std::filesystem;

namespace {

// The shortest text that reads back as the same double (1.0, 0.5, 0.1499999999999999).
std::string num(double v) { return base::float_text(v); }

bool ends_with(const std::string& s, std::string_view end) {
  return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
}

}  // namespace

std::vector<std::string> intermediate() {
  std::vector<std::string> args = core::system::h264_args("intermediate");
  for (const char* a : {"-bf", "0", "-an"}) args.emplace_back(a);
  return args;
}

int frame_span(double start, double end, int fps) {
  const auto a = static_cast<long long>(base::round_half_even(start * fps));
  const auto b = static_cast<long long>(base::round_half_even(end * fps));
  return static_cast<int>(std::max(1LL, b - a));
}

std::string fit(int w, int h, const std::string& fit, const std::string& label_in, const std::string& label_out) {
  if (fit == "cover")
    return fmt::format("[{0}]scale={2}:{3}:force_original_aspect_ratio=increase:flags=lanczos,crop={2}:{3}[{1}]",
                       label_in, label_out, w, h);
  if (fit == "contain")
    return fmt::format(
        "[{0}]scale={2}:{3}:force_original_aspect_ratio=decrease:flags=lanczos,pad={2}:{3}:(ow-iw)/2:(oh-ih)/2:"
        "color=black[{1}]",
        label_in, label_out, w, h);
  return fmt::format(
      "[{0}]split=2[fa][fb];[fa]scale={2}:{3}:force_original_aspect_ratio=increase:flags=lanczos,crop={2}:{3},"
      "gblur=sigma=40,lutyuv=y='max(val-30,16)'[fbg];[fb]scale={2}:{3}:force_original_aspect_ratio=decrease:"
      "flags=lanczos[ffg];[fbg][ffg]overlay=(W-w)/2:(H-h)/2[{1}]",
      label_in, label_out, w, h);
}

std::string kenburns(const VideoItem& item, const Canvas& c, int n, const std::string& label_in,
                     const std::string& label_out, bool per_frame) {
  const Motion& m = item.motion;
  std::string p = fmt::format("(on/{})", std::max(1, n - 1));
  if (m.ease) p = "(" + p + "*" + p + "*(3-2*" + p + "))";
  const std::string z = "(" + num(m.start_zoom) + "+(" + num(m.end_zoom - m.start_zoom) + ")*" + p + ")";
  const std::string x =
      "clip((" + num(m.start_x) + "+(" + num(m.end_x - m.start_x) + ")*" + p + ")*iw-iw/zoom/2,0,iw-iw/zoom)";
  const std::string y =
      "clip((" + num(m.start_y) + "+(" + num(m.end_y - m.start_y) + ")*" + p + ")*ih-ih/zoom/2,0,ih-ih/zoom)";
  return fmt::format("[{}]zoompan=z='{}':x='{}':y='{}':d={}:s={}x{}:fps={}[{}]", label_in, z, x, y, per_frame ? 1 : n,
                     c.width, c.height, c.fps, label_out);
}

std::vector<std::string> build_command(const VideoItem& item, const Canvas& c, const std::string& src,
                                       const std::string& out, const std::optional<ffrun::MediaInfo>& src_info) {
  const int n = frame_span(item.start, item.end, c.fps);
  bool kb = item.motion.type == "kenburns";
  const int k = kb ? std::max(1, std::min(KB_UPSCALE, KB_MAX_DIM / std::max(c.width, c.height))) : 1;
  int W = c.width * k, H = c.height * k;
  if (W % 2) --W;
  if (H % 2) --H;

  std::vector<std::string> inputs, chains;
  std::string current;
  if (item.kind == "color") {
    inputs = {"-f", "lavfi", "-i", fmt::format("color=c={}:s={}x{}:r={}", item.color, c.width, c.height, c.fps)};
    chains.push_back("[0:v]null[pre]");
    current = "pre";
    kb = false;
  } else if (item.kind == "image") {
    const std::string path = opaque(src);
    if (kb) {
      inputs = {"-i", path};
    } else {
      inputs = {"-loop", "1", "-framerate", std::to_string(c.fps), "-i", path};
    }
    chains.push_back(fit(W, H, item.fit, "0:v", "fit"));
    current = "fit";
  } else {
    if (item.source_in > 0) {
      inputs.push_back("-ss");
      inputs.push_back(fmt::format("{:.3f}", item.source_in));
    }
    if (item.loop) {
      inputs.push_back("-stream_loop");
      inputs.push_back("-1");
    }
    inputs.push_back("-i");
    inputs.push_back(src);
    const double s = item.speed;
    const std::string tempo = std::fabs(s - 1.0) > 1e-06 ? fmt::format("setpts=PTS/{:g},", s) : "";
    chains.push_back(fmt::format("[0:v]{}fps={}[rate]", tempo, c.fps));
    chains.push_back(fit(W, H, item.fit, "rate", "fit"));
    current = "fit";
    const double known = src_info ? src_info->duration : 0.0;
    const double avail = (known - item.source_in) / s;
    if (!item.loop && avail > 0 && avail < item.duration()) {
      // The last frame is held for the missing time plus a second; -frames:v ends the output at n.
      chains.push_back(fmt::format("[fit]tpad=stop_mode=clone:stop_duration={:.3f}[padded]", item.duration() - avail + 1));
      current = "padded";
    } else if (!item.loop && known <= 0) {
      // A source of unknown length (a stream, a clip cut to exactly its stretch) may end early: its
      // last frame is held so the segment still has every frame the timeline expects.
      chains.push_back(fmt::format("[fit]tpad=stop_mode=clone:stop_duration={:.3f}[padded]", item.duration() + 1));
      current = "padded";
    }
  }
  if (kb) {
    chains.push_back(kenburns(item, c, n, current, "moved", item.kind == "video"));
    current = "moved";
  }
  chains.push_back("[" + current + "]setsar=1,format=yuv420p[v]");

  std::vector<std::string> args = inputs;
  args.push_back("-filter_complex");
  std::string graph;
  for (std::size_t i = 0; i < chains.size(); ++i) graph += (i ? ";" : "") + chains[i];
  args.push_back(graph);
  for (const std::string& a : {std::string("-map"), std::string("[v]"), std::string("-frames:v"), std::to_string(n),
                               std::string("-r"), std::to_string(c.fps)})
    args.push_back(a);
  for (const auto& a : intermediate()) args.push_back(a);
  args.push_back(out);
  return args;
}

std::string opaque(const std::string& src) {
  if (src.empty()) return src;
  const std::string lower = base::to_lower(src);
  const bool gif = ends_with(lower, ".gif");
  if (!(ends_with(lower, ".png") || ends_with(lower, ".webp") || gif || ends_with(lower, ".tif") ||
        ends_with(lower, ".tiff")))
    return src;
  const std::string white = src + ".white.png";
  try {
    std::error_code ec;
    if (fs::exists(white, ec) && fs::last_write_time(white) >= fs::last_write_time(src)) return white;

    cv::Mat picture;
    if (gif) {
      // A GIF always becomes a PNG of its first frame: FFmpeg can't hold one GIF frame as a still.
      picture = core::picture::gif_first_frame(base::read_file_or_throw(src));
      if (picture.empty()) return src;
    } else {
      const std::string bytes = base::read_file_or_throw(src);
      if (const auto size = core::picture::declared_size(bytes);
          size && size->first * size->second > core::picture::MAX_PIXELS)
        return src;
      const cv::Mat raw = cv::imdecode(cv::Mat(1, static_cast<int>(bytes.size()), CV_8UC1,
                                               const_cast<char*>(bytes.data())),
                                       cv::IMREAD_UNCHANGED);
      if (raw.empty() || raw.channels() != 4) return src;  // no alpha band: nothing is see-through
      cv::Mat rgba8;
      if (raw.depth() == CV_16U) {
        raw.convertTo(rgba8, CV_8U, 1.0 / 257.0);
      } else {
        rgba8 = raw;
      }
      std::vector<cv::Mat> planes;
      cv::split(rgba8, planes);
      double lowest = 0;
      cv::minMaxLoc(planes[3], &lowest);
      if (lowest >= 255) return src;
      // Each pixel blended with white in proportion to its transparency.
      picture = cv::Mat(rgba8.rows, rgba8.cols, CV_8UC3);
      for (int y = 0; y < rgba8.rows; ++y) {
        const auto* in = rgba8.ptr<cv::Vec4b>(y);
        auto* o = picture.ptr<cv::Vec3b>(y);
        for (int x = 0; x < rgba8.cols; ++x) {
          const int a = in[x][3];
          for (int ch = 0; ch < 3; ++ch) o[x][ch] = static_cast<uchar>((in[x][ch] * a + 255 * (255 - a) + 127) / 255);
        }
      }
    }
    std::vector<uchar> png;
    if (!cv::imencode(".png", picture, png)) return src;
    const fs::path part = ffrun::part_path(white);
    base::write_atomic(part, std::string_view(reinterpret_cast<const char*>(png.data()), png.size()));
    ffrun::finish(part, white);
    return white;
  } catch (const std::exception&) {
    return src;
  }
}

namespace {

// [size, whole-second modification time] of a file; the system's file error when it can't be read.
std::pair<std::uintmax_t, long long> status_of(const std::string& path) {
  const auto size = fs::file_size(path);
  const auto mtime =
      std::chrono::duration_cast<std::chrono::seconds>(fs::last_write_time(path).time_since_epoch()).count();
  return {size, static_cast<long long>(mtime)};
}

Json canvas_record(const Canvas& c) { return Json{{"width", c.width}, {"height", c.height}, {"fps", c.fps}}; }

std::string digest(const Json& record) { return base::sha1_hex(base::json_text(record, {.sort_keys = true})); }

void collect(const Json& x, std::vector<std::string>& out) {
  if (x.is_string()) {
    out.push_back(x.get<std::string>());
  } else if (x.is_object() || x.is_array()) {
    for (const auto& v : x) collect(v, out);
  }
}

}  // namespace

std::vector<std::string> strings(const Json& x) {
  std::vector<std::string> out;
  collect(x, out);
  return out;
}

std::string cache_key(const VideoItem& item, const Canvas& c, const std::string& src) {
  Json motion = base::write_record(item.motion);
  for (const char* flag : {"ease", "depth"})
    if (!motion.value(flag, false)) motion.erase(flag);
  Json record = Json::object();
  record["v"] = 5;
  record["canvas"] = canvas_record(c);
  record["n"] = frame_span(item.start, item.end, c.fps);
  record["item"] = Json{{"kind", item.kind}, {"color", item.color}, {"source_in", item.source_in},
                        {"loop", item.loop},  {"fit", item.fit},     {"motion", std::move(motion)}};
  if (item.kind == "video" && item.speed != 1.0) record["speed"] = item.speed;
  if (src.empty()) {
    record["src"] = nullptr;
  } else {
    const auto [size, mtime] = status_of(src);
    record["src"] = Json::array({src, size, mtime});
  }
  return digest(record).substr(0, 20);
}

std::string graphic_key(const VideoItem& item, const Canvas& c) {
  Json files = Json::array();
  for (const std::string& s : strings(item.graphic)) {
    std::error_code ec;
    const fs::path p(s);
    if (!p.is_absolute() || !fs::is_regular_file(p, ec)) continue;
    const auto [size, mtime] = status_of(s);
    files.push_back(Json::array({s, size, mtime}));
  }
  Json record = Json::object();
  record["v"] = 1;
  record["engine"] = 5;
  record["canvas"] = canvas_record(c);
  record["n"] = frame_span(item.start, item.end, c.fps);
  record["shot"] = item.graphic;
  record["files"] = std::move(files);
  return "g" + digest(record).substr(0, 19);
}

Json with_clip(const Json& graphic, const std::string& clip) {
  if (!graphic.is_object()) return graphic;
  auto bg = graphic.find("background");
  if (bg == graphic.end() || !bg->is_object() || bg->value("asset", Json()) != CLIP) return graphic;
  Json out = graphic;
  out["background"]["asset"] = clip;
  return out;
}

fs::path render(const VideoItem& item, const Canvas& c, const std::string& src, const fs::path& cache_dir,
                const ffrun::RunOptions& run) {
  const bool drawn = item.kind == "graphic" ||
                     ((item.kind == "video" || item.kind == "image") && item.graphic.is_object() && !item.graphic.empty());
  if (drawn) {
    // Graphic shots and words over a clip are drawn by the graphics engine's shot renderer, which
    // this build does not have yet; such a timeline is refused rather than rendered without them.
    throw ffrun::RenderError("This timeline has graphic shots, which this version of Kestrio can't draw yet.");
  }
  const fs::path out = cache_dir / ("seg_" + cache_key(item, c, src) + ".mp4");
  std::error_code ec;
  if (fs::exists(out, ec)) return out;
  std::optional<ffrun::MediaInfo> info;
  if (item.kind == "video") {
    info = ffrun::media_info(src);
    if (!info->has_video) throw ffrun::RenderError(src + " has no video stream");
  }
  const fs::path tmp = ffrun::part_path(out);
  const int n = frame_span(item.start, item.end, c.fps);
  if (photomove::can_move(item)) {
    if (photomove::render(item, c, src, tmp, n, run)) return ffrun::finish(tmp, out);
    // Declined (no clear subject, or the cut-out model not installed yet): the plain move is kept
    // under the key of the same item without depth, never under this one, so a later render
    // still makes the moving photo once it can.
    VideoItem plain = item;
    plain.motion.depth = false;
    return render(plain, c, src, cache_dir, run);
  }
  ffrun::RunOptions opts = run;
  opts.duration = item.duration();
  ffrun::run(build_command(item, c, src, tmp.string(), info), opts);
  // A segment shorter than its place would shift every later crossfade; it serves this render but
  // is not kept under its key, so the next render makes it again.
  if (ffrun::media_info(tmp.string()).duration + 0.5 / c.fps < static_cast<double>(n) / c.fps) return tmp;
  return ffrun::finish(tmp, out);
}

}  // namespace kestrio::render::segments
