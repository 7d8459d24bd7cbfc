// Project housekeeping: what a project folder takes, the clean-up after a build, "Free up space",
// the render-cache trim, and archive and restore.
#include "core/storage.hpp"

#include "base/paths.hpp"
#include "base/json_text.hpp"
#include "core/project.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <string>
#include <system_error>
#include <utility>

namespace kestrio::core::storage {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using project::Project;

const std::vector<std::string> ARCHIVED_FOLDERS = {"media/footage", "cache/previews", "cache/render", "cache/frames"};

namespace {

constexpr std::int64_t LOG_THRESHOLD = 52428800;

bool is_file_entry(const fs::directory_entry& e) {
  std::error_code ec;
  return e.is_regular_file(ec);
}

std::string real(const fs::path& p) { return base::resolve_path(p).string(); }

double now_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// A decimal number of the whole text, or nothing.
std::optional<double> decimal(const std::string& text) {
  if (text.empty() || std::isspace(static_cast<unsigned char>(text.front()))) return std::nullopt;
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

bool is_web(const std::string& url) { return url.rfind("https://", 0) == 0 || url.rfind("http://", 0) == 0; }

}  // namespace

void walk_assets(const ordered_json& x, std::set<std::string>& out) {
  if (x.is_object()) {
    for (const auto& [key, value] : x.items()) {
      if ((key == "asset" || key == "path") && value.is_string() && !value.get_ref<const std::string&>().empty()) {
        if (value.get_ref<const std::string&>() != CLIP) out.insert(value.get<std::string>());
        continue;
      }
      walk_assets(value, out);
    }
  } else if (x.is_array()) {
    for (const auto& v : x) walk_assets(v, out);
  }
}

std::set<std::string> used_files(const Project& project) {
  const ordered_json data = project.load();
  const auto timeline = data.find("timeline");
  if (timeline == data.end() || !timeline->is_object()) throw base::KeyError("timeline");
  const auto found = timeline->find("tracks");
  if (found == timeline->end() || !found->is_object()) throw base::KeyError("tracks");
  const ordered_json& tracks = *found;
  std::vector<std::string> refs;
  std::set<std::string> from_graphics;
  for (const auto& [name, items] : tracks.items()) {
    if (!items.is_array()) continue;
    for (const auto& item : items) {
      if (!item.is_object()) continue;
      if (auto a = item.find("asset"); a != item.end() && a->is_string() && !a->get_ref<const std::string&>().empty()) {
        refs.push_back(a->get<std::string>());
      }
      if (auto g = item.find("graphic"); g != item.end() && base::truthy(*g)) {
        std::set<std::string> found;
        walk_assets(*g, found);
        refs.insert(refs.end(), found.begin(), found.end());
      }
    }
  }
  std::set<std::string> out;
  for (const std::string& ref : refs) {
    const std::string local = fs::path(ref).is_absolute() ? ref : project.resolve(ref);
    if (local.empty()) continue;
    out.insert(real(local));
  }
  return out;
}

ordered_json project_usage(const fs::path& pdir) {
  const std::int64_t footage = size_of(pdir / "media" / "footage");
  const std::int64_t previews = size_of(pdir / "cache" / "previews");
  const std::int64_t render_cache = size_of(pdir / "cache" / "render");
  const std::int64_t check_frames = size_of(pdir / "cache" / "frames");
  const std::int64_t exports = size_of(pdir / "exports");
  const std::int64_t total = size_of(pdir);
  const std::int64_t other = std::max<std::int64_t>(0, total - footage - previews - render_cache - check_frames - exports);
  return ordered_json{{"total", total},     {"footage", footage},       {"previews", previews},
                      {"render_cache", render_cache}, {"check_frames", check_frames}, {"exports", exports},
                      {"other", other}};
}

std::int64_t rm(const fs::path& p) {
  const std::int64_t n = size_of(p);
  std::error_code ec;
  const auto st = fs::symlink_status(p, ec);
  if (ec || !fs::exists(st)) return n;
  if (fs::is_directory(st)) {
    base::remove_tree(p);
    return n;
  }
  fs::remove(p, ec);
  return ec ? 0 : n;
}

namespace {

// Files directly in media/footage that the timeline doesn't use, in listing order.
std::vector<fs::path> unused_footage(const Project& project) {
  std::vector<fs::path> out;
  const fs::path footage = project.dir() / "media" / "footage";
  if (!fs::is_directory(footage)) return out;
  const std::set<std::string> used = used_files(project);
  for (const auto& entry : fs::directory_iterator(footage)) {
    if (!is_file_entry(entry)) continue;
    if (!used.count(real(entry.path()))) out.push_back(entry.path());
  }
  return out;
}

}  // namespace

std::int64_t clean_after_build(const Project& project, bool keep_render, const base::LogFn& log) {
  const fs::path dir = project.dir();
  std::int64_t freed = rm(dir / "cache" / "frames");
  for (const fs::path& f : unused_footage(project)) freed += rm(f);
  if (!keep_render) freed += rm(dir / "cache" / "render");
  freed += trim_render_caches(dir);
  if (freed > LOG_THRESHOLD && log) log("Freed " + gb(static_cast<double>(freed)) + " of clips and files this video doesn't use");
  return freed;
}

std::vector<fs::path> spare(const Project& project) {
  const fs::path dir = project.dir();
  std::vector<fs::path> list = unused_footage(project);
  for (const char* sub : {"render", "previews", "frames"}) list.push_back(dir / "cache" / sub);
  std::vector<fs::path> takes;
  std::error_code ec;
  for (fs::directory_iterator it(dir / "cache", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.rfind("narration_", 0) == 0 && name.size() >= 14 && name.compare(name.size() - 4, 4, ".wav") == 0) {
      takes.push_back(it->path());
    }
  }
  std::sort(takes.begin(), takes.end());
  list.insert(list.end(), takes.begin(), takes.end());
  std::vector<fs::path> out;
  for (const fs::path& p : list) {
    std::error_code probe;
    if (fs::exists(p, probe)) out.push_back(p);
  }
  return out;
}

std::int64_t spare_size(const Project& project) {
  std::int64_t n = 0;
  for (const fs::path& p : spare(project)) n += size_of(p);
  return n;
}

std::int64_t free_up(const Project& project) {
  std::int64_t n = 0;
  for (const fs::path& p : spare(project)) n += rm(p);
  return n;
}

std::int64_t trim_render_caches(const fs::path& current) {
  const fs::path here = base::resolve_path(current);
  std::vector<std::pair<fs::file_time_type, fs::path>> caches;
  for (const fs::path& d : all_project_dirs()) {
    if (base::resolve_path(d) == here) continue;
    const fs::path cache = d / "cache" / "render";
    std::error_code ec;
    if (!fs::is_directory(cache, ec)) continue;
    const auto t = fs::last_write_time(cache, ec);
    if (ec) continue;
    caches.emplace_back(t, cache);
  }
  std::int64_t used = size_of(current / "cache" / "render");
  std::int64_t freed = 0;
  std::stable_sort(caches.begin(), caches.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  for (std::size_t i = 0; i < caches.size(); ++i) {
    const std::int64_t n = size_of(caches[i].second);
    if (static_cast<int>(i) < KEEP_RENDER_CACHES - 1 && used + n <= RENDER_CACHE_BUDGET) {
      used += n;
    } else {
      freed += rm(caches[i].second);
    }
  }
  return freed;
}

// ---- Archive and restore ----

ordered_json archive(const Project& project) {
  std::int64_t freed = 0;
  for (const std::string& folder : ARCHIVED_FOLDERS) freed += rm(project.dir() / folder);
  ordered_json data = project.load();
  data["archived"] = ordered_json{{"at", now_seconds()}, {"freed", freed}};
  project.save(data);
  return ordered_json{{"freed", freed}};
}

std::vector<std::string> missing_files(const Project& project) {
  std::vector<std::string> out;
  for (const std::string& p : used_files(project)) {
    std::error_code ec;
    if (!fs::exists(p, ec)) out.push_back(p);
  }
  std::sort(out.begin(), out.end());
  return out;
}

void unarchive(const Project& project) {
  ordered_json data = project.load();
  if (data.erase("archived") > 0) project.save(data);
}

ordered_json restore(const Project& project, const Fetchers& fetch, const base::CancelToken* cancel,
                     const base::LogFn& log) {
  const std::vector<std::string> missing = missing_files(project);  // sorted and distinct
  if (missing.empty()) {
    unarchive(project);
    return ordered_json{{"restored", 0}, {"failed", ordered_json::array()}};
  }
  if (log) log(fmt::format("Downloading {} clip{} again", missing.size(), missing.size() == 1 ? "" : "s"));

  // Real path of a recorded file -> (ledger entry, segment key or "").
  std::vector<std::pair<std::string, project::LedgerEntry>> entries;
  try {
    entries = project.entries();
  } catch (const base::KeyError&) {
    // A ledger without assets has nothing to download again.
  }
  std::map<std::string, std::pair<const project::LedgerEntry*, std::string>> lookup;
  for (const auto& [key, entry] : entries) {
    if (const std::string whole = entry.local_file.value_or(""); !whole.empty()) {
      lookup[real(project.here(whole))] = {&entry, ""};
    }
    for (const auto& [seg, piece] : entry.pieces()) {
      if (!piece.empty()) lookup[real(project.here(piece))] = {&entry, seg};
    }
  }

  const fs::path home = base::resolve_path(project.dir());
  int restored = 0;
  ordered_json failed = ordered_json::array();
  for (const std::string& path : missing) {
    if (cancel && cancel->cancelled()) break;
    auto hit = lookup.find(path);
    std::string url;
    if (hit != lookup.end()) url = project::ledger_text(hit->second.first->url);
    // Only a web address goes to FFmpeg or the download gate, and nothing is written outside
    // the project folder, whatever the ledger says.
    if (hit == lookup.end() || url.empty() || !is_web(url) || !base::is_within(path, home) ||
        base::resolve_path(path) == home) {
      failed.push_back(path);
      continue;
    }
    const fs::path dest(path);
    fs::create_directories(dest.parent_path());
    try {
      const std::string& seg = hit->second.second;
      if (!seg.empty()) {
        const auto plus = seg.find('+');
        if (plus == std::string::npos) throw base::ValueError("bad segment");
        const auto start = decimal(seg.substr(0, plus));
        const auto length = decimal(seg.substr(plus + 1));
        if (!start || !length) throw base::ValueError("bad segment");
        const fs::path part = dest.parent_path() / (dest.stem().string() + ".part.mp4");
        std::vector<std::string> args = {"-ss", fmt::format("{:.3f}", *start), "-i", fetch.safe_url(url),
                                         "-t",  fmt::format("{:.3f}", *length + 0.3), "-an", "-map", "0:v:0"};
        for (const std::string& a : fetch.clip_encoder()) args.push_back(a);
        args.push_back(part.string());
        fetch.ffmpeg(args, *length, cancel);
        fs::rename(part, dest);
      } else {
        const std::string body = fetch.download(url, MAX_STILL_BYTES, cancel);
        const fs::path part(path + ".part");
        {
          std::ofstream out(part, std::ios::binary | std::ios::trunc);
          out.write(body.data(), static_cast<std::streamsize>(body.size()));
          if (!out) throw base::RuntimeError("Couldn't write the file.");
        }
        fs::rename(part, dest);
      }
      ++restored;
    } catch (const std::exception&) {
      failed.push_back(path);
    }
  }
  // A restore stopped by a cancel has not brought everything back, so the project stays archived.
  if (failed.empty() && restored == static_cast<int>(missing.size())) unarchive(project);
  return ordered_json{{"restored", restored}, {"failed", failed}};
}

}  // namespace kestrio::core::storage
