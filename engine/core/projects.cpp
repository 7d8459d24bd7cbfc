#include "core/projects.hpp"

#include "base/atomic_file.hpp"
#include "base/errors.hpp"
#include "base/json_text.hpp"
#include "base/text.hpp"
#include "core/diag.hpp"
#include "core/spend.hpp"
#include "core/storage.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <optional>
#include <system_error>

namespace kestrio::core::projects {

namespace fs = std::filesystem;

namespace {

std::optional<Json> read_json(const fs::path& path) {
  try {
    const auto text = base::read_file(path);
    if (!text) return std::nullopt;
    return base::json_parse(*text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::string text_of(const Json& obj, const char* key) {
  if (!obj.is_object()) return "";
  const auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return "";
  return it->is_string() ? it->get<std::string>() : base::json_text(*it);
}

// The newest .mp4 directly in the folder's exports/, by modification time.
Json newest_video(const fs::path& folder) {
  std::error_code ec;
  std::optional<fs::path> best;
  fs::file_time_type best_time{};
  for (fs::directory_iterator it(folder / "exports", ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() != ".mp4" || !it->is_regular_file(ec)) continue;
    const auto when = it->last_write_time(ec);
    if (ec) continue;
    if (!best || when > best_time) {
      best = it->path();
      best_time = when;
    }
  }
  return best ? Json(best->string()) : Json(nullptr);
}

// Logs, once per folder while the engine runs, that the project list leaves a project out.
void note_skipped(const fs::path& folder) {
  static std::mutex lock;
  static std::set<std::string> noted;
  {
    const std::lock_guard<std::mutex> hold(lock);
    if (!noted.insert(folder.string()).second) return;
  }
  try {
    diag::Details details;
    details.message = "Left a project out of the list: its project.json can't be read or has no timeline.";
    details.context = {{"folder", folder.string()}};
    details.level = "warning";
    diag::record("list_projects", nullptr, details);
  } catch (const std::exception&) {
    // Without a data folder there is no log; the list still answers.
  }
}

// The last part of a folder path, also when it ends with a separator.
std::string last_part(std::string dir) {
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return fs::path(dir).filename().string();
}

}  // namespace

std::string display_name(const Json& d, const fs::path& folder) {
  const std::string name = base::strip(text_of(d, "name"));
  const bool is_default = std::find(DEFAULT_NAMES.begin(), DEFAULT_NAMES.end(), name) != DEFAULT_NAMES.end();
  const bool renamed = d.is_object() && d.contains("renamed") && base::truthy(d["renamed"]);
  if (!is_default || renamed) return name;
  const auto script = read_json(folder / "script.json");
  const std::string title = script ? base::strip(text_of(*script, "title")) : "";
  if (!title.empty()) return title;
  return name.empty() ? "Untitled" : name;
}

std::vector<Json> list_projects() {
  storage::projects_root();
  std::vector<std::pair<double, Json>> cards;
  for (const fs::path& folder : storage::all_project_dirs()) {
    const auto d = read_json(folder / "project.json");
    // One damaged project never hides the others: it is left out, and said once in the log.
    if (!d || !d->is_object() || !d->contains("timeline")) {
      note_skipped(folder);
      continue;
    }
    const Json& timeline = (*d)["timeline"];
    Json card = Json::object();
    card["dir"] = folder.string();
    card["name"] = display_name(*d, folder);
    card["mode"] = timeline.is_object() && timeline.contains("mode") ? timeline["mode"] : Json(nullptr);
    card["updated"] = d->contains("updated") ? (*d)["updated"] : Json(nullptr);
    card["video"] = newest_video(folder);
    card["archived"] = d->contains("archived") && base::truthy((*d)["archived"]);
    const double updated = card["updated"].is_number() ? card["updated"].get<double>() : 0.0;
    cards.emplace_back(updated, std::move(card));
  }
  std::stable_sort(cards.begin(), cards.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<Json> out;
  for (auto& [updated, card] : cards) out.push_back(std::move(card));
  return out;
}

Json spending_view() {
  Json view = spend::summary();
  std::map<std::string, std::string> names;
  for (const Json& card : list_projects()) names.emplace(card["dir"].get<std::string>(), card["name"].get<std::string>());
  for (Json& row : view["projects"]) {
    const std::string dir = row["dir"].get<std::string>();
    const auto it = names.find(dir);
    row["name"] = it != names.end() ? it->second : last_part(dir);
  }
  return view;
}

Json spending_settings(const Json& changes) {
  spend::save_settings(changes.is_null() ? Json::object() : changes);
  return spending_view();
}

}  // namespace kestrio::core::projects
