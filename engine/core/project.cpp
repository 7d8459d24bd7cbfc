#include "core/project.hpp"

#include "base/atomic_file.hpp"
#include "base/errors.hpp"
#include "base/json_text.hpp"
#include "base/paths.hpp"
#include "base/random.hpp"
#include "base/record.hpp"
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

const base::RecordSpec<LedgerEntry>& entry_spec() {
  static const auto spec = base::RecordSpec<LedgerEntry>("ledger entry")
                               .field("source", &LedgerEntry::source, base::Rule().omit_null())
                               .field("asset_id", &LedgerEntry::asset_id, base::Rule().omit_null())
                               .field("kind", &LedgerEntry::kind)
                               .field("url", &LedgerEntry::url)
                               .field("page_url", &LedgerEntry::page_url)
                               .field("license", &LedgerEntry::license, base::Rule().omit_null())
                               .field("author", &LedgerEntry::author)
                               .field("attribution", &LedgerEntry::attribution, base::Rule().omit_null())
                               .field("added", &LedgerEntry::added, base::Rule().omit_null())
                               .field("segments", &LedgerEntry::segments, base::Rule().object().omit_null())
                               .field("local_file", &LedgerEntry::local_file, base::Rule().omit_null())
                               .lenient()
                               .ignore_unknown();
  return spec;
}

}  // namespace

std::string ledger_text(const std::optional<Json>& value) {
  return value && value->is_string() ? value->get<std::string>() : "";
}

std::string LedgerEntry::piece(const std::string& label) const {
  if (!segments) return "";
  const auto it = segments->find(label);
  return it != segments->end() && it->is_string() ? it->get<std::string>() : "";
}

std::vector<std::pair<std::string, std::string>> LedgerEntry::pieces() const {
  std::vector<std::pair<std::string, std::string>> out;
  if (!segments) return out;
  for (const auto& [label, file] : segments->items()) {
    if (file.is_string()) out.emplace_back(label, file.get<std::string>());
  }
  return out;
}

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

// A member that recording always writes; KeyError naming it when the entry lacks it.
const Json& required(const std::optional<Json>& v, const char* key) {
  if (!v) throw base::KeyError(key);
  return *v;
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
  const Json& source = required(candidate, "source");
  const Json& asset_id = required(candidate, "asset_id");
  const std::string key = base::plain_text(source) + ":" + base::plain_text(asset_id);
  Json& assets = led["assets"];
  // The stored entry keeps the places of its members and any of its own; what this recording
  // sets replaces them in place, and members it lacked follow in the declared order.
  Json stored = assets.contains(key) && assets[key].is_object() ? assets[key] : Json::object();
  LedgerEntry entry = base::read_record(entry_spec(), stored);
  const auto given = [&](const char* k, const Json& fallback) {
    const auto it = candidate.find(k);
    return it == candidate.end() || it->is_null() ? fallback : *it;
  };
  entry.source = source;
  entry.asset_id = asset_id;
  entry.kind = given("kind", nullptr);
  entry.url = given("url", nullptr);
  entry.page_url = given("page_url", nullptr);
  entry.license = *lic;
  entry.author = given("author", "");
  entry.attribution = given("attribution", "");
  if (!entry.added) entry.added = base::unix_now();
  const bool piece = segment && !segment->empty();
  if (piece) {
    if (!entry.segments) entry.segments = Json::object();
    (*entry.segments)[*segment] = local_file;
    if (!entry.local_file) entry.local_file = "";
  } else {
    entry.local_file = local_file;
  }
  base::write_record_over(entry_spec(), entry, stored);
  assets[key] = std::move(stored);
  write_json(dir_ / kLedgerFile, led);
  return piece ? key + "@" + *segment : key;
}

std::vector<std::pair<std::string, LedgerEntry>> Project::entries() const {
  const Json led = ledger();
  std::vector<std::pair<std::string, LedgerEntry>> out;
  for (const auto& [key, stored] : required(led, "assets").items()) {
    if (stored.is_object()) out.emplace_back(key, base::read_record(entry_spec(), stored));
  }
  return out;
}

std::string Project::resolve(const std::string& asset) const {
  const std::size_t at = asset.find('@');
  const std::string key = asset.substr(0, at);
  const std::string label = at == std::string::npos ? "" : asset.substr(at + 1);
  for (const auto& [k, entry] : entries()) {
    if (k != key) continue;
    return here(label.empty() ? entry.local_file.value_or("") : entry.piece(label));
  }
  return asset;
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

std::vector<std::pair<std::string, LedgerEntry>> Project::used_assets() const {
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
  std::vector<std::pair<std::string, LedgerEntry>> used;
  for (auto& [key, entry] : entries()) {
    bool on = direct.count(key) > 0;
    if (!on && !pictures.empty()) {
      std::vector<std::string> files{entry.local_file.value_or("")};
      for (auto& [label, file] : entry.pieces()) files.push_back(std::move(file));
      for (const auto& f : files) {
        if (!f.empty() && pictures.count(base::resolve_path(f).string())) on = true;
      }
    }
    if (on) used.emplace_back(key, std::move(entry));
  }
  return used;
}

std::vector<WebPage> Project::web_pages_used() const {
  std::vector<WebPage> pages;
  for (const auto& [key, entry] : used_assets()) {
    const std::string page = ledger_text(entry.page_url);
    if (ledger_text(entry.license) != "web-page" || page.empty()) continue;
    auto it = std::find_if(pages.begin(), pages.end(), [&](const WebPage& w) { return w.page == page; });
    if (it == pages.end()) {
      pages.push_back(WebPage{page, ledger_text(entry.attribution), 0});
      it = std::prev(pages.end());
    }
    ++it->shots;
  }
  return pages;
}

std::vector<std::string> Project::credit_lines(bool links) const {
  std::vector<std::string> lines;
  for (const auto& [key, entry] : used_assets()) {
    if (no_credit(base::plain_text(required(entry.license, "license")))) continue;
    std::string credit = clean_credit(base::plain_text(required(entry.attribution, "attribution")));
    if (credit.empty()) {
      credit = base::plain_text(required(entry.source, "source")) + " asset " +
               base::plain_text(required(entry.asset_id, "asset_id"));
    }
    const std::string page = ledger_text(entry.page_url);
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
