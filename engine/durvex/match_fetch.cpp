// Chosen footage made into files inside the project: stills downloaded once into media/footage,
// moments of remote videos cut by FFmpeg reading only the stretch used (never the whole master),
// local files used in place. Each target is written under one fixed part name and moved into
// place once it is known to play, so a half-written file never shows under its final name; the
// ledger entry is written last.
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

#include <opencv2/core.hpp>

#include "base/atomic_file.hpp"
#include "base/process.hpp"
#include "base/regex.hpp"
#include "base/text.hpp"
#include "core/keep.hpp"
#include "core/media_tools.hpp"
#include "core/pagescan.hpp"
#include "core/picture.hpp"
#include "core/system.hpp"
#include "durvex/match_search.hpp"
#include "durvex/match_util.hpp"
#include "providers/base/base.hpp"
#include "render/ffrun.hpp"

namespace kestrio::durvex::matcher {

namespace fs = std::filesystem;
using util::num_at;
using util::present;
using util::set_at;
using util::text_at;

namespace {

constexpr std::uint64_t PAGE_VIDEO_BYTES = 314572800;
constexpr double CUT_ALLOWANCE = 0.3;

double tenths(double x) { return std::round(x * 10.0) / 10.0; }

fs::path footage_dir(const core::project::Project& p) { return p.dir() / "media" / "footage"; }

// The extension of an address's path (before any "?"), lower-cased; ".jpg" when it has none.
std::string url_extension(const std::string& url, const std::string& fallback) {
  std::string path = url.substr(0, url.find('?'));
  if (const auto scheme = path.find("://"); scheme != std::string::npos) {
    const auto slash = path.find('/', scheme + 3);
    path = slash == std::string::npos ? "" : path.substr(slash);
  }
  std::string ext = fs::path(path).extension().string();
  // Only letters, digits and the like reach a file name; the dot itself stays.
  if (ext.size() > 1) ext = "." + detail::safe(base::ascii_lower(ext.substr(1)));
  return ext.size() > 1 ? ext : fallback;
}

bool web_address(const std::string& url) { return url.starts_with("http://") || url.starts_with("https://"); }

// A picture or clip from a web page through the address guard, with the page as its Referer.
std::string page_bytes(const std::string& url, std::uint64_t max_bytes, const std::string& referer,
                       const base::CancelToken* cancel) {
  std::string body;
  core::pagescan::OpenOptions o;
  o.headers = {{"User-Agent", render::ffrun::detail::user_agent()}};
  if (!referer.empty()) o.headers.emplace_back("Referer", referer);
  o.max_bytes = max_bytes;
  o.sink = [&](std::string_view piece) {
    if (cancel && cancel->cancelled()) throw base::RuntimeError("cancelled");
    body.append(piece);
  };
  try {
    core::pagescan::guarded_open(providers::safe_url(url), o);
  } catch (const core::pagescan::Refused&) {
    throw;  // the guard's own sentence
  } catch (const base::ValueError& e) {
    if (std::string(e.what()).find("too large") != std::string::npos) throw base::ValueError("file too large");
    throw;
  }
  return body;
}

// A web-page video, downloaded once into `folder` as "pages_<asset id><extension>".
std::string local_page_video(const Json& c, const fs::path& folder, const base::CancelToken* cancel) {
  fs::create_directories(folder);
  const std::string url = text_at(c, "url");
  std::string ext = url_extension(url, ".mp4");
  const bool plain = std::all_of(ext.begin() + 1, ext.end(), [](unsigned char ch) { return std::isalnum(ch); });
  if (ext.size() < 3 || ext.size() > 6 || !plain) ext = ".mp4";
  const fs::path target = folder / ("pages_" + detail::safe(text_at(c, "asset_id")) + ext);
  if (fs::exists(target)) return target.string();
  const std::string data = page_bytes(url, PAGE_VIDEO_BYTES, text_at(c, "page_url"), cancel);
  const fs::path part = target.string() + ".part";
  base::write_atomic(target, data, part);
  return target.string();
}

// Writes `data` to `part`, replacing an earlier part file.
void write_part(const fs::path& part, const std::string& data) {
  std::ofstream out(part, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  out.close();
  if (!out) throw base::RuntimeError("Couldn't write " + part.string());
}

void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

// The data stops before the picture does: a JPEG whose last scan has no end marker, a PNG without
// its end chunk, a GIF without its trailer, a WebP shorter than its header says. A decoder fills
// the missing rows of such a file with one colour instead of failing.
bool cut_off(std::string_view b) {
  if (b.starts_with("\xFF\xD8")) {
    const auto scan = b.rfind("\xFF\xDA");
    return scan == std::string_view::npos || b.find("\xFF\xD9", scan) == std::string_view::npos;
  }
  if (b.starts_with("\x89PNG")) return b.find("IEND") == std::string_view::npos;
  if (b.starts_with("GIF8")) {
    const auto last = b.find_last_not_of('\0');
    return last == std::string_view::npos || b[last] != ';';
  }
  if (b.starts_with("RIFF") && b.size() >= 12 && b.substr(8, 4) == "WEBP") {
    const auto u = [&](std::size_t i) { return static_cast<std::uint64_t>(static_cast<unsigned char>(b[i])); };
    const std::uint64_t size = u(4) | u(5) << 8 | u(6) << 16 | u(7) << 24;
    return size + 8 > b.size();
  }
  return false;
}

}  // namespace

bool whole_picture(const std::string& path) {
  const auto dot = path.rfind('.');
  const std::string ext = dot == std::string::npos ? "" : base::ascii_lower(path.substr(dot + 1));
  if (ext == "gif" || ext == "svg") return true;
  std::optional<std::string> bytes;
  try {
    bytes = base::read_file(path);
  } catch (const std::exception&) {
    return true;  // not a decoding failure
  }
  if (!bytes || bytes->empty()) return false;
  if (cut_off(*bytes)) return false;
  const auto size = core::picture::declared_size(*bytes);
  if (size && size->first * size->second > core::picture::MAX_PIXELS) return true;  // too big to decode here
  try {
    core::picture::read_rgb(path, false);
  } catch (const core::picture::PictureError&) {
    return false;
  } catch (const std::exception&) {
    return true;
  }
  return true;
}

bool playable(const std::string& path, bool still, double min_seconds) {
  render::ffrun::MediaInfo info;
  try {
    info = render::ffrun::media_info(path);
  } catch (const std::exception&) {
    return false;
  }
  if (!info.has_video || info.width <= 0) return false;
  if (still) return whole_picture(path);
  return info.duration >= min_seconds;
}

double lead_black(const std::string& path) {
  static std::mutex lock;
  static std::map<std::string, double> known;
  {
    std::lock_guard hold(lock);
    if (const auto it = known.find(path); it != known.end()) return it->second;
  }
  double start = 0.0;
  try {
    base::ProcessOptions o;
    o.timeout = std::chrono::seconds(30);
    const base::ProcessResult r = base::run_process(
        {core::media_tools::ffmpeg(), "-hide_banner", "-t", "1.5", "-i", render::ffrun::local_input(path), "-vf",
         "blackdetect=d=0.03:pic_th=0.95:pix_th=0.08", "-an", "-f", "null", "-"},
        o);
    if (!r.timed_out) {
      static const base::Regex run(R"(black_start:([\d.]+)\s+black_end:([\d.]+))");
      double last = -1;
      for (const base::Match& m : run.find_all(r.err)) {
        if (std::stod(*m.group(1)) < LEAD_BLACK_MAX - 0.05) last = std::max(last, std::stod(*m.group(2)));
      }
      if (last >= 0) start = std::min(last + 0.04, LEAD_BLACK_MAX);
    }
  } catch (const std::exception&) {
    start = 0.0;
  }
  std::lock_guard hold(lock);
  known.emplace(path, start);
  return start;
}

std::pair<std::string, std::string> Matcher::fetch(const Json& cand) {
  if (set_at(cand, "local_path")) {
    const std::string path = text_at(cand, "local_path");
    return {project.record(cand, path), path};
  }
  const Json c = resolve(cand);
  const std::string url = text_at(c, "url");
  const std::string source = text_at(c, "source");
  const fs::path folder = footage_dir(project);
  const fs::path target = folder / (source + "_" + detail::safe(text_at(c, "asset_id")) + url_extension(url, ".jpg"));
  fs::create_directories(folder);
  if (fs::exists(target) && !playable(target.string(), true)) remove_quietly(target);
  if (!fs::exists(target)) {
    const std::string data = source == "pages"
                                 ? page_bytes(url, MAX_STILL_BYTES, text_at(cand, "page_url"), cancel)
                                 : GATE.get(url, MAX_STILL_BYTES, cancel, source);
    const fs::path part = target.string() + ".part";
    write_part(part, data);
    if (!playable(part.string(), true)) {
      remove_quietly(part);
      throw base::RuntimeError("The image came back empty, cut off or unreadable");
    }
    fs::rename(part, target);
  }
  return {project.record(c, target.string()), target.string()};
}

build::Moment Matcher::fetch_clip(const Json& cand, double need) {
  Json local = cand;
  const std::string source = text_at(cand, "source");
  if (source == "pages" && !set_at(cand, "local_path")) {
    local["local_path"] = local_page_video(cand, footage_dir(project), cancel);
  }
  if (set_at(local, "local_path")) {
    const std::string path = text_at(local, "local_path");
    if (source != "pages" && source != "source_page") {
      try {
        core::keep::touch(path);
      } catch (const std::exception&) {
      }
    }
    const render::ffrun::MediaInfo info = render::ffrun::media_info(path);
    double start = num_at(local, "clip_start");
    if (start < LEAD_BLACK_MAX) start = std::max(start, lead_black(path));
    double end = num_at(local, "clip_end");
    if (end == 0) end = info.duration;
    end = std::min(info.duration > 0 ? info.duration : end, std::max(end, own_shot_end(local, start)));
    return {project.record(local, path), path, start, end - start};
  }

  const Json c = resolve(cand);
  const std::string url = text_at(c, "url");
  // FFmpeg reads only web addresses here, and only ones the address guard lets through.
  if (!web_address(url)) throw base::RuntimeError("Can't read that video: it has no web address");
  const std::string address = providers::safe_url(url);
  try {
    core::pagescan::check_url(address);
  } catch (const core::pagescan::Unreachable&) {
    // The name can't be looked up now; the probe fails the same way.
  } catch (const base::ValueError& e) {
    throw base::RuntimeError(std::string("Can't read that video: ") + e.what());
  }
  render::ffrun::MediaInfo info;
  try {
    info = render::ffrun::media_info(address);
  } catch (const render::ffrun::RenderError& e) {
    std::throw_with_nested(base::RuntimeError(std::string("Can't read that video: ") + e.what()));
  }
  const double duration = info.duration > 0 ? info.duration : num_at(c, "duration");
  if (!info.has_video || duration <= 0) throw base::RuntimeError("Not a playable video");
  const double start = present(c, "clip_start") ? num_at(c, "clip_start") : window_start(duration);
  double length = tenths(std::min(need, std::max(0.0, duration - start)));
  if (length <= 0) throw base::RuntimeError("Nothing left to use after the start point");

  const fs::path folder = footage_dir(project);
  const std::string stem_base = text_at(c, "source") + "_" + detail::safe(text_at(c, "asset_id")) + "_";
  const auto tag_of = [&] { return fmt::format("{:.1f}+{:.1f}", start, length); };
  std::string tag = tag_of();
  if (!fs::exists(folder / (stem_base + tag + ".mp4"))) {
    // A new cut holds at least CLIP_SECONDS where the video allows, so a later, shorter use of the
    // same moment finds it.
    length = tenths(std::min(std::max(need, CLIP_SECONDS), duration - start));
    tag = tag_of();
  }
  const fs::path file = folder / (stem_base + tag + ".mp4");
  fs::create_directories(folder);
  if (fs::exists(file) && !playable(file.string())) remove_quietly(file);
  if (!fs::exists(file)) {
    const fs::path part = folder / (stem_base + tag + ".part.mp4");
    std::vector<std::string> args = {"-ss", fmt::format("{:.3f}", start), "-i", address,
                                     "-t", fmt::format("{:.3f}", length + CUT_ALLOWANCE), "-an", "-map", "0:v:0"};
    for (std::string& a : core::system::h264_args("clip")) args.push_back(std::move(a));
    args.push_back(part.string());
    render::ffrun::RunOptions o;
    o.duration = length;
    if (cancel) o.cancel = *cancel;
    render::ffrun::run(args, o);
    if (!playable(part.string(), false, std::min(0.5, length / 2))) {
      remove_quietly(part);
      throw base::RuntimeError("The video clip came back empty");
    }
    fs::rename(part, file);
  }
  return {project.record(c, file.string(), tag), file.string(), 0.0, length};
}

}  // namespace kestrio::durvex::matcher
