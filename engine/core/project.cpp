#include "core/project.hpp"

#include "base/atomic_file.hpp"
#include "base/errors.hpp"
#include "base/json_text.hpp"
#include "base/paths.hpp"
#include "base/random.hpp"
#include "base/regex.hpp"
#include "base/text.hpp"
#include "base/timefmt.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>

namespace kestrio::core::project {

namespace fs = std::filesystem;

namespace {

constexpr const char* kProjectFile = "project.json";
constexpr const char* kLedgerFile = "ledger.json";

}  // namespace

std::recursive_mutex& folder_lock(const fs::path& dir) {
  static std::mutex guard;
  static std::map<std::string, std::unique_ptr<std::recursive_mutex>> locks;
  const std::lock_guard<std::mutex> hold(guard);
  auto& slot = locks[dir.string()];
  if (!slot) slot = std::make_unique<std::recursive_mutex>();
  return *slot;
}

namespace {

Json read_json(const fs::path& path) {
  return base::json_parse(base::read_file_or_throw(path));
}

// The string under `key`, or "" when it is absent, null or not text.
std::string text_or_empty(const Json& obj, const char* key) {
  const auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

const Json& required(const Json& obj, const char* key) {
  const auto it = obj.find(key);
  if (it == obj.end()) throw base::KeyError(key);
  return *it;
}

bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// Walks a planned graphic and collects the resolved path of every picture it names under "asset".
void walk(const Json& node, std::set<std::string>& pictures) {
  if (node.is_object()) {
    for (const auto& [key, value] : node.items()) {
      if (key == "asset" && value.is_string() && !value.get<std::string>().empty()) {
        pictures.insert(base::resolve_path(value.get<std::string>()).string());
      } else {
        walk(value, pictures);
      }
    }
  } else if (node.is_array()) {
    for (const auto& item : node) walk(item, pictures);
  }
}

bool no_credit(const std::string& license) {
  return license == "user-supplied" || license == "ai-generated" || license == "generated" ||
         license == "web-page";
}

}  // namespace

void write_json(const fs::path& path, const Json& data) {
  base::JsonStyle style;
  style.indent = 2;
  base::write_atomic(path, base::json_text(data, style));
}

Json new_timeline(const std::string& mode, const std::string& aspect) {
  const bool wide = aspect == "16:9";
  Json tracks = Json::object();
  for (std::string_view name : TRACKS) tracks[std::string(name)] = Json::array();
  Json t = Json::object();
  t["schema"] = SCHEMA_VERSION;
  t["mode"] = mode;
  t["canvas"] = Json{{"width", wide ? 1920 : 1080}, {"height", wide ? 1080 : 1920}, {"fps", 30}};
  t["tracks"] = std::move(tracks);
  t["beats"] = Json::array();
  return t;
}

std::string clean_credit(const std::string& line) {
  static const base::Regex spaces("\\s+");
  static const base::Regex quotes("\"{2,}");
  static const base::Regex nobody("\\s+by [^,]*?(?:unknown author|not provided|anonymous)[^,]*(?=,|$)",
                                  base::RegexFlags{.case_insensitive = true});
  static const base::Regex long_title("^\"([^\"]{101,})\"(.*)$", base::RegexFlags{.dotall = true});

  std::string s = base::strip(spaces.replace(line, " "));
  if (s.empty()) return s;
  s = quotes.replace(s, "\"");
  s = nobody.replace(s, "");
  if (!s.empty() && s.front() == '"' && std::count(s.begin(), s.end(), '"') == 1) s += '"';
  if (const auto m = long_title.full(s)) {
    std::string title = base::cut_code_points(*m->group(1), 100);
    if (const auto space = title.rfind(' '); space != std::string::npos) title.resize(space);
    while (!title.empty() && std::string_view(",.;:").find(title.back()) != std::string_view::npos) {
      title.pop_back();
    }
    s = "\"" + title + "\xE2\x80\xA6\"" + *m->group(2);
  }
  return s;
}

Project::Project(const fs::path& folder) : dir_(base::resolve_path(base::expand_user(folder))) {}

Project Project::create(const fs::path& folder, const std::string& name, const std::string& mode,
                        const std::string& aspect) {
  if (mode != "snarble" && mode != "durvex" && mode != "shop") {
    throw base::ValueError("mode must be snarble, durvex or shop");
  }
  Project p(folder);
  if (p.dir_.has_parent_path()) fs::create_directories(p.dir_.parent_path());
  std::error_code ec;
  // A folder or a file of that name: either way nothing is written into it.
  if (!fs::create_directory(p.dir_, ec) || ec == std::errc::file_exists) {
    throw base::FileExistsError(fmt::format("The folder {} already exists.", p.dir_.string()));
  }
  if (ec) throw fs::filesystem_error("create_directory", p.dir_, ec);
  fs::create_directory(p.dir_ / "media");
  const double now = base::unix_now();
  Json d = Json::object();
  d["id"] = base::replace_all(base::uuid4(), "-", "");
  d["name"] = name;
  d["created"] = now;
  d["updated"] = now;
  d["timeline"] = new_timeline(mode, aspect);
  write_json(p.dir_ / kProjectFile, d);
  write_json(p.dir_ / kLedgerFile, Json{{"assets", Json::object()}});
  return p;
}

Json Project::load() const { return read_json(dir_ / kProjectFile); }

namespace {

std::mutex& check_lock() {
  static std::mutex m;
  return m;
}

TimelineCheck& timeline_check() {
  static TimelineCheck check;
  return check;
}

}  // namespace

void set_timeline_check(TimelineCheck check) {
  const std::lock_guard<std::mutex> hold(check_lock());
  timeline_check() = std::move(check);
}

void Project::save(Json& data) const {
  if (const auto timeline = data.find("timeline"); timeline != data.end()) {
    TimelineCheck check;
    {
      const std::lock_guard<std::mutex> hold(check_lock());
      check = timeline_check();
    }
    if (check) check(*timeline);
  }
  data["updated"] = base::unix_now();
  const std::lock_guard<std::recursive_mutex> hold(folder_lock(dir_));
  write_json(dir_ / kProjectFile, data);
}

Json Project::ledger() const { return read_json(dir_ / kLedgerFile); }

std::string Project::record(const Json& candidate, const std::string& local_file,
                            const std::optional<std::string>& segment) const {
  const auto lic = candidate.find("license");
  const bool usable = lic != candidate.end() && !lic->is_null() &&
                      !(lic->is_string() && (*lic == "" || *lic == "unknown" || *lic == "disallowed"));
  if (!usable) {
    const auto page = candidate.find("page_url");
    throw base::ValueError("Refusing asset without a usable license: " +
                           (page == candidate.end() ? std::string() : base::plain_text(*page)));
  }
  const std::lock_guard<std::recursive_mutex> hold(folder_lock(dir_));
  Json led = ledger();
  const std::string key = base::plain_text(required(candidate, "source")) + ":" + base::plain_text(required(candidate, "asset_id"));
  Json& assets = led["assets"];
  Json entry = assets.contains(key) ? assets[key] : Json::object();
  const auto get_or = [&](const char* k, const Json& fallback) {
    const auto it = candidate.find(k);
    return it == candidate.end() || it->is_null() ? fallback : *it;
  };
  entry["source"] = candidate.at("source");
  entry["asset_id"] = candidate.at("asset_id");
  entry["kind"] = get_or("kind", nullptr);
  entry["url"] = get_or("url", nullptr);
  entry["page_url"] = get_or("page_url", nullptr);
  entry["license"] = *lic;
  entry["author"] = get_or("author", "");
  entry["attribution"] = get_or("attribution", "");
  if (!entry.contains("added")) entry["added"] = base::unix_now();
  const bool piece = segment && !segment->empty();
  if (piece) {
    if (!entry.contains("segments") || !entry["segments"].is_object()) entry["segments"] = Json::object();
    entry["segments"][*segment] = local_file;
    if (!entry.contains("local_file")) entry["local_file"] = "";
  } else {
    entry["local_file"] = local_file;
  }
  assets[key] = std::move(entry);
  write_json(dir_ / kLedgerFile, led);
  return piece ? key + "@" + *segment : key;
}

std::string Project::resolve(const std::string& asset) const {
  const Json led = ledger();
  const std::size_t at = asset.find('@');
  const std::string key = asset.substr(0, at);
  const std::string label = at == std::string::npos ? "" : asset.substr(at + 1);
  const Json& assets = required(led, "assets");
  const auto it = assets.find(key);
  if (it == assets.end()) return asset;
  if (!label.empty()) {
    const auto segs = it->find("segments");
    if (segs == it->end() || !segs->is_object()) return "";
    return here(text_or_empty(*segs, label.c_str()));
  }
  return here(text_or_empty(*it, "local_file"));
}

std::string Project::here(const std::string& path) const {
  if (path.empty() || is_file(path)) return path;
  const fs::path recorded(path);
  const std::vector<fs::path> parts(recorded.begin(), recorded.end());
  for (const char* anchor : {"media", "cache"}) {
    const auto last = std::find(parts.rbegin(), parts.rend(), fs::path(anchor));
    if (last == parts.rend()) continue;
    fs::path candidate = dir_;
    bool inside = true;
    for (auto it = std::prev(last.base()); it != parts.end(); ++it) {
      // A recorded path comes from a file anyone could have edited; its tail must not climb out,
      // neither by ".." nor through a link that points elsewhere.
      if (*it == "..") inside = false;
      candidate /= *it;
    }
    if (inside && is_file(candidate) && base::is_within(candidate, dir_)) return candidate.string();
  }
  return path;
}

std::vector<std::pair<std::string, Json>> Project::used_assets() const {
  const Json d = load();
  const Json& tracks = required(required(d, "timeline"), "tracks");
  std::set<std::string> direct;
  std::set<std::string> pictures;
  for (const auto& [name, items] : tracks.items()) {
    if (!items.is_array()) continue;
    for (const auto& item : items) {
      if (!item.is_object()) continue;
      const std::string asset = text_or_empty(item, "asset");
      direct.insert(asset.substr(0, asset.find('@')));
      if (name == "video") {
        const auto g = item.find("graphic");
        if (g != item.end() && base::truthy(*g)) walk(*g, pictures);
      }
    }
  }
  std::vector<std::pair<std::string, Json>> used;
  const Json led = ledger();
  for (const auto& [key, entry] : required(led, "assets").items()) {
    bool on = direct.count(key) > 0;
    if (!on && !pictures.empty()) {
      std::vector<std::string> files{text_or_empty(entry, "local_file")};
      if (const auto segs = entry.find("segments"); segs != entry.end() && segs->is_object()) {
        for (const auto& [label, file] : segs->items()) files.push_back(file.is_string() ? file.get<std::string>() : "");
      }
      for (const auto& f : files) {
        if (!f.empty() && pictures.count(base::resolve_path(f).string())) on = true;
      }
    }
    if (on) used.emplace_back(key, entry);
  }
  return used;
}

std::vector<WebPage> Project::web_pages_used() const {
  std::vector<WebPage> pages;
  for (const auto& [key, entry] : used_assets()) {
    const std::string page = text_or_empty(entry, "page_url");
    if (text_or_empty(entry, "license") != "web-page" || page.empty()) continue;
    auto it = std::find_if(pages.begin(), pages.end(), [&](const WebPage& w) { return w.page == page; });
    if (it == pages.end()) {
      pages.push_back(WebPage{page, text_or_empty(entry, "attribution"), 0});
      it = std::prev(pages.end());
    }
    ++it->shots;
  }
  return pages;
}

std::vector<std::string> Project::credit_lines(bool links) const {
  std::vector<std::string> lines;
  for (const auto& [key, entry] : used_assets()) {
    if (no_credit(base::plain_text(required(entry, "license")))) continue;
    std::string credit = clean_credit(base::plain_text(required(entry, "attribution")));
    if (credit.empty()) {
      credit = base::plain_text(required(entry, "source")) + " asset " + base::plain_text(required(entry, "asset_id"));
    }
    const std::string page = text_or_empty(entry, "page_url");
    lines.push_back(links && !page.empty() ? "- " + credit + " \xE2\x80\x94 " + page : "- " + credit);
  }
  // std::string compares bytes as unsigned, which for UTF-8 is code-point order.
  std::sort(lines.begin(), lines.end());
  lines.erase(std::unique(lines.begin(), lines.end()), lines.end());
  return lines;
}

std::string Project::credits() const {
  const auto lines = credit_lines(true);
  if (lines.empty()) return "";
  return "Footage credits:\n" + base::join(lines, "\n");
}

}  // namespace kestrio::core::project
