// Every candidate's small local picture, kept in the project's cache/previews folder under a name
// that follows from the candidate alone, so it is fetched or cut once per project. Remote media are
// never read from local paths and never downloaded whole: FFmpeg reads a remote video from its web
// address (web protocols only) and writes only the picture.
#include <fmt/format.h>

#include <filesystem>

#include "base/hashing.hpp"
#include "base/text.hpp"
#include "durvex/match_search.hpp"
#include "durvex/match_util.hpp"
#include "providers/base/base.hpp"
#include "render/ffrun.hpp"

namespace kestrio::durvex::matcher {

namespace fs = std::filesystem;
using util::num_at;
using util::text_at;

namespace {

constexpr std::uint64_t PREVIEW_BYTES = 8000000;
constexpr const char* TILE = "fps=1/3,scale=480:-2,tile=2x1";

bool is_web(const std::string& url) { return url.starts_with("http://") || url.starts_with("https://"); }

std::string hashed(const std::string& prefix, const std::string& text) {
  return prefix + base::sha1_hex(text).substr(0, 16) + ".jpg";
}

bool regular_file(const std::string& path) {
  std::error_code ec;
  return !path.empty() && fs::is_regular_file(path, ec);
}

bool non_empty(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec) && fs::file_size(p, ec) > 0 && !ec;
}

// The preview address with the Wikimedia thumbnail size the matcher asks for.
std::string preview_address(const Json& c) {
  std::string url = text_at(c, "preview_url");
  if (text_at(c, "source") == "wikimedia") url = base::replace_all(url, "/480px-", "/500px-");
  return url;
}

// One remote file through the download gate, which lets no address reach this computer or the
// local network.
std::string download(const std::string& url, const std::string& source, const base::CancelToken* cancel) {
  return GATE.get(url, PREVIEW_BYTES, cancel, source);
}

// Runs FFmpeg to make `picture` (the output path is added last) under a part name, moved into
// place once FFmpeg has made it. Any failure (FFmpeg, cancel) only means no picture.
void cut(std::vector<std::string> args, const fs::path& picture, double duration, const base::CancelToken* cancel) {
  const fs::path part = render::ffrun::part_path(picture);
  args.push_back(part.string());
  render::ffrun::RunOptions o;
  o.duration = duration;
  if (cancel) o.cancel = *cancel;
  try {
    render::ffrun::run(args, o);
    if (fs::exists(part)) {
      render::ffrun::finish(part, picture);
      return;
    }
  } catch (const std::exception&) {
  }
  std::error_code ec;
  fs::remove(part, ec);
}

}  // namespace

std::optional<std::string> Matcher::own_moment(const Json& c, bool make) const {
  if (text_at(c, "source") != "my_media" || text_at(c, "kind") != "video" || !util::present(c, "clip_start")) {
    return std::nullopt;
  }
  const std::string src = text_at(c, "local_path");
  if (!regular_file(src)) return std::nullopt;
  const double start = num_at(c, "clip_start");
  const fs::path picture = preview_dir / hashed("o_", src + "|" + fmt::format("{:.2f}", start));
  if (!fs::exists(picture) && make) {
    cut({"-ss", fmt::format("{:.2f}", start + 0.3), "-i", src, "-vf", TILE, "-frames:v", "1", "-q:v", "4"}, picture, 4,
        cancel);
  }
  if (fs::exists(picture)) return picture.string();
  return std::nullopt;
}

std::optional<std::string> Matcher::video_preview(const std::string& url) {
  if (!url.starts_with("https://")) return std::nullopt;  // only web addresses ever reach FFmpeg
  const fs::path picture = preview_dir / hashed("v_", url);
  if (!fs::exists(picture)) {
    cut({"-rw_timeout", "15000000", "-ss", "8", "-i", providers::safe_url(url), "-frames:v", "1", "-update", "1", "-vf",
         "scale=480:-2", "-q:v", "4"},
        picture, 1, cancel);
  }
  if (non_empty(picture)) return picture.string();
  return std::nullopt;
}

std::optional<std::string> Matcher::preview_path(Json& c) {
  if (text_at(c, "source") == "pages") return std::nullopt;  // web-page media keep their own pictures
  if (auto own = own_moment(c)) return own;
  std::string url = text_at(c, "preview_url");
  if (url.empty() && text_at(c, "kind") == "video" && text_at(c, "url").starts_with("https://")) {
    return video_preview(text_at(c, "url"));
  }
  if (url.empty()) return std::nullopt;
  url = preview_address(c);
  if (!is_web(url)) {
    // A local preview belongs only to the customer's own media; a remote candidate's preview is
    // never read from this computer.
    if (!util::set_at(c, "local_path") && text_at(c, "source") != "my_media") return std::nullopt;
    return regular_file(url) ? std::optional<std::string>(url) : std::nullopt;
  }
  const fs::path file = preview_dir / hashed("", url);
  if (!fs::exists(file)) {
    const std::string source = text_at(c, "source");
    try {
      write_once(file, download(url, source, cancel));
    } catch (const std::exception&) {
      const std::string full = text_at(c, "url");
      if (text_at(c, "kind") != "image" || full == url || !is_web(full)) throw;
      write_once(file, download(full, source, cancel));
    }
  }
  return file.string();
}

std::string Matcher::cached_preview(const Json& c) {
  if (auto own = own_moment(c, false)) return *own;
  std::string url = text_at(c, "preview_url");
  if (url.empty() || text_at(c, "source") == "pages") return "";
  url = preview_address(c);
  if (!is_web(url)) {
    if (!util::set_at(c, "local_path") && text_at(c, "source") != "my_media") return "";
    return regular_file(url) ? url : "";
  }
  const fs::path file = preview_dir / hashed("", url);
  if (fs::exists(file)) return file.string();
  return "";
}

Json Matcher::resolve(const Json& c) {
  if (text_at(c, "source") == "pages") return c;
  Json config = Json::object();
  for (const Json& s : sources) {
    if (text_at(s, "id") == text_at(c, "source")) {
      if (s.contains("config") && s["config"].is_object()) config = s["config"];
      break;
    }
  }
  return providers::get(text_at(c, "source"))->resolve(c, config);
}

std::optional<std::string> Matcher::moment_preview(Json& c) {
  if (text_at(c, "kind") != "video" || util::set_at(c, "local_path") || util::present(c, "clip_start") ||
      text_at(c, "source") == "pages") {
    return std::nullopt;
  }
  const double given = num_at(c, "duration");
  if (given > 0 && given <= 60) return std::nullopt;
  std::string url;
  double dur = 0;
  try {
    const Json full = resolve(c);
    url = text_at(full, "url");
    if (!is_web(url)) return std::nullopt;  // FFmpeg only ever gets a web address here
    dur = num_at(full, "duration");
    if (dur <= 0) dur = render::ffrun::media_info(providers::safe_url(url), 20).duration;
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (dur <= 60) return std::nullopt;
  const double start = window_start(dur);
  const fs::path picture = preview_dir / hashed("m_", url + "|" + fmt::format("{:.1f}", start));
  if (!fs::exists(picture)) {
    cut({"-rw_timeout", "15000000", "-ss", fmt::format("{:.1f}", start + 0.5), "-i", providers::safe_url(url), "-vf",
         TILE, "-frames:v", "1", "-q:v", "4"},
        picture, 4, cancel);
  }
  if (!non_empty(picture)) return std::nullopt;
  c["clip_start"] = start;
  return picture.string();
}

void Matcher::preview_failed(const Json& c, const std::exception_ptr& e) {
  std::string message;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& err) {
    message = err.what();
  } catch (...) {
    message = "unknown error";
  }
  const std::string source = text_at(c, "source");
  std::lock_guard hold(lock);
  const int n = ++preview_fail[source];
  if (n != 1 && n != 10 && n != 100) return;
  errors.push_back(Json{{"source", source},
                        {"message", std::to_string(n) + " preview(s) wouldn't load: " + base::cut_code_points(message, 150)}});
  log(source + ": preview images aren't loading (" + base::cut_code_points(message, 120) + ")");
}

}  // namespace kestrio::durvex::matcher
