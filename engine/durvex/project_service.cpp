// The long-form service's projects and their script: the projects folder and list, creating,
// renaming, the channel, the Trash, the project screen, and the script panel's changes.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <set>
#include <system_error>

#include "base/atomic_file.hpp"
#include "base/errors.hpp"
#include "base/json_text.hpp"
#include "base/paths.hpp"
#include "base/random.hpp"
#include "base/regex.hpp"
#include "base/text.hpp"
#include "core/jobs.hpp"
#include "core/projects.hpp"
#include "core/storage.hpp"
#include "core/trash.hpp"
#include "durvex/own_voice.hpp"
#include "durvex/service.hpp"
#include "durvex/writer.hpp"

namespace kestrio::durvex::service {

namespace fs = std::filesystem;
namespace storage = core::storage;
using core::project::Project;
using script::Beat;
using script::Script;

namespace {

using Hold = std::lock_guard<std::recursive_mutex>;

bool active(const std::string& status) { return status == "queued" || status == "running"; }

// A JSON file of the project folder: nothing when it is missing; a file that isn't JSON fails.
std::optional<Json> read_json_file(const fs::path& file) {
  const auto text = base::read_file(file);
  if (!text) return std::nullopt;
  return base::json_parse(*text);
}

// The stored field, or null when it is absent.
Json stored(const Json& d, const char* key) {
  const auto it = d.find(key);
  return it == d.end() ? Json(nullptr) : *it;
}

// The *.mp4 files directly in exports/, newest first.
std::vector<fs::path> export_videos(const fs::path& folder) {
  std::vector<std::pair<fs::file_time_type, fs::path>> found;
  std::error_code ec;
  for (fs::directory_iterator it(folder / "exports", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() < 4 || name.compare(name.size() - 4, 4, ".mp4") != 0) continue;
    std::error_code tec;
    const auto when = it->last_write_time(tec);
    if (!tec) found.emplace_back(when, it->path());
  }
  std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<fs::path> out;
  for (auto& [when, path] : found) out.push_back(std::move(path));
  return out;
}

// The screen's unsent build options; nothing when the file is missing or not JSON.
Json build_draft(const Project& p) {
  try {
    const auto doc = read_json_file(p.dir() / "build_draft.json");
    return doc ? *doc : Json(nullptr);
  } catch (const base::Error&) {
    return nullptr;
  }
}

std::string trimmed_channel(const std::string& channel) {
  const std::string c = base::strip(channel);
  return c.empty() ? DEFAULT_CHANNEL : c;
}

// A line id of the forms the parser and the editor make: ten hex digits with an optional "-<n>"
// for repeats, or "new" and up to eight digits. Ids become parts of file names later, so any
// other text is never kept as an id.
bool well_formed_id(const std::string& id) {
  static const base::Regex form(R"((?:[0-9a-f]{10}(?:-[1-9][0-9]{0,5})?|new[1-9][0-9]{0,7}))");
  return form.full_match(id);
}

// "new" and the current time in milliseconds modulo 100,000,000; the next free number when taken.
std::string new_line_id(const std::set<std::string>& taken) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  long long n = ms % 100'000'000;
  while (true) {
    const std::string id = "new" + std::to_string(n == 0 ? 1 : n);
    if (!taken.count(id)) return id;
    n = (n + 1) % 100'000'000;
  }
}

// A text member of an editor line: absent or null give nothing; any other non-text is refused.
std::optional<std::string> line_text(const Json& line, const char* key, std::size_t index) {
  const auto it = line.find(key);
  if (it == line.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) throw base::ValueError(fmt::format("beats[{}].{} must be text.", index, key));
  return it->get<std::string>();
}

double line_pause(const Json& value, std::size_t index) {
  if (!base::truthy(value)) return 0.0;
  if (value.is_number()) return value.get<double>();
  if (value.is_string()) {
    const std::string s = base::strip(value.get<std::string>());
    char* end = nullptr;
    const double v = std::strtod(s.c_str(), &end);
    if (!s.empty() && end == s.c_str() + s.size()) return v;
  }
  throw base::ValueError(fmt::format("beats[{}].pause_after must be a number.", index));
}

// Removes a folder and what is in it when the scope ends, on every path.
struct RemoveOnExit {
  fs::path folder;
  ~RemoveOnExit() {
    std::error_code ec;
    fs::remove_all(folder, ec);
  }
};

}  // namespace

// ---- projects --------------------------------------------------------------------------------------

fs::path projects_root() { return storage::projects_root(); }

std::string slug(const std::string& name) {
  static const base::Regex unwanted(R"([^\p{L}\p{N}_\- ])");
  std::string s = base::strip(unwanted.replace(name, ""));
  if (s.empty()) s = "Untitled";
  return base::cut_code_points(s, 60);
}

std::vector<Json> list_projects() { return core::projects::list_projects(); }

Json create_project(const std::string& name, const std::string& mode, const std::string& channel) {
  const fs::path root = projects_root();
  const std::string base_name = slug(name);
  fs::path folder = root / base_name;
  for (int n = 2;; ++n) {
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(folder, ec))) break;
    folder = root / fmt::format("{} ({})", base_name, n);
  }
  const std::string shown = base::strip(name);
  const Project p = Project::create(folder, shown.empty() ? "Untitled" : shown, mode);
  {
    const Hold hold(core::project::folder_lock(p.dir()));
    Json d = p.load();
    d["channel"] = trimmed_channel(channel);
    p.save(d);
  }
  return get_project(p.dir().string());
}

std::string channel_of(const Project& p) {
  const Json d = p.load();
  const auto it = d.find("channel");
  return trimmed_channel(it != d.end() && it->is_string() ? it->get<std::string>() : "");
}

Json set_channel(const std::string& path, const std::string& channel) {
  const Project p = open_project(path);
  {
    const Hold hold(core::project::folder_lock(p.dir()));
    Json d = p.load();
    d["channel"] = trimmed_channel(channel);
    p.save(d);
  }
  return get_project(path);
}

Json rename_project(const std::string& path, const std::string& name) {
  const Project p = open_project(path);
  static const base::Regex spaces(R"(\s+)");
  const std::string clean = base::strip(spaces.replace(name, " "));
  if (clean.empty()) throw base::ValueError("Type a name for the project.");
  Json d;
  {
    const Hold hold(core::project::folder_lock(p.dir()));
    d = p.load();
    d["name"] = base::cut_code_points(clean, 80);
    d["renamed"] = true;
    p.save(d);
  }
  Json out = Json::object();
  out["dir"] = p.dir().string();
  out["name"] = core::projects::display_name(d, p.dir());
  return out;
}

Project trashable(const std::string& path) {
  Project p = open_project(path);
  const auto roots = storage::project_roots();
  const auto is_root = [&](const fs::path& f) {
    return std::any_of(roots.begin(), roots.end(), [&](const fs::path& r) { return base::resolve_path(r) == f; });
  };
  if (is_root(p.dir()) || !is_root(p.dir().parent_path())) {
    throw base::ValueError("Only a project folder inside the Kestrio projects folder can be moved to the Trash.");
  }
  return p;
}

Json delete_view(const std::string& path) {
  const Project p = trashable(path);
  const Json d = p.load();
  Json usage = storage::project_usage(p.dir());
  bool busy = false;
  for (const Json& job : core::jobs::QUEUE.list(p.dir().string())) busy = busy || active(job.value("status", ""));
  Json view = Json::object();
  view["dir"] = p.dir().string();
  view["name"] = core::projects::display_name(d, p.dir());
  view["folder"] = p.dir().filename().string();
  view["size"] = usage["total"];
  view["usage"] = std::move(usage);
  view["videos"] = export_videos(p.dir()).size();
  view["trash"] = core::trash::name();
  view["busy"] = busy;
  return view;
}

Json trash_project(const std::string& path) {
  const Project p = trashable(path);
  for (const Json& job : core::jobs::QUEUE.list(p.dir().string())) {
    if (active(job.value("status", ""))) {
      throw base::ValueError("Wait for \"" + job.value("title", "") + "\" to finish (or stop it) first.");
    }
  }
  const Json view = delete_view(path);
  try {
    core::trash::move(p.dir());
  } catch (const core::trash::TrashError& e) {
    throw base::ValueError("Couldn't move \"" + view["name"].get<std::string>() + "\" to the " + core::trash::name() +
                           ": " + e.sentence() + " Nothing was deleted.");
  }
  Json out = Json::object();
  out["trashed"] = true;
  out["name"] = view["name"];
  out["size"] = view["size"];
  out["trash"] = view["trash"];
  return out;
}

// ---- the script and the project screen -------------------------------------------------------------

std::optional<Script> load_script(const Project& p) {
  const auto doc = read_json_file(p.dir() / "script.json");
  if (!doc) return std::nullopt;
  return Script::from_json(*doc);
}

void save_script(const Project& p, const Script& sc) {
  const Hold hold(core::project::folder_lock(p.dir()));
  core::project::write_json(p.dir() / "script.json", sc.to_json());
}

Json script_view(const std::optional<Script>& sc) {
  if (!sc) return nullptr;
  Json view = sc->to_json();
  view["words"] = sc->words();
  view["runtime"] = sc->runtime();
  return view;
}

Json export_files(const std::optional<fs::path>& video) {
  Json out = Json::array();
  if (!video) return out;
  std::string stem = video->filename().string();
  if (stem.size() >= 4 && stem.compare(stem.size() - 4, 4, ".mp4") == 0) stem.resize(stem.size() - 4);
  for (const auto& [ending, what] : EXPORT_FILES) {
    const fs::path file = std::string(ending) == ".mp4" ? *video : video->parent_path() / (stem + ending);
    std::error_code ec;
    if (!fs::is_regular_file(file, ec)) continue;
    Json entry = Json::object();
    entry["path"] = file.string();
    entry["name"] = file.filename().string();
    entry["what"] = what;
    out.push_back(std::move(entry));
  }
  return out;
}

Json get_project(const std::string& path) {
  const Project p = open_project(path);
  const Json d = p.load();
  if (!d.is_object() || !d.contains("timeline")) throw base::KeyError("timeline");
  const Json& timeline = d["timeline"];
  if (!timeline.is_object() || !timeline.contains("mode")) throw base::KeyError("mode");
  if (!d.contains("updated")) throw base::KeyError("updated");

  const auto videos = export_videos(p.dir());
  std::optional<fs::path> video;
  if (!videos.empty()) video = videos.front();
  std::string description;
  if (video) {
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(p.dir() / "exports", ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      const std::string tail = " - description.txt";
      if (name.size() >= tail.size() && name.compare(name.size() - tail.size(), tail.size(), tail) == 0) {
        names.push_back(name);
      }
    }
    std::sort(names.begin(), names.end());
    if (!names.empty()) description = base::read_file_or_throw(p.dir() / "exports" / names.front());
  }
  std::optional<fs::path> srt;
  if (video) {
    fs::path candidate = *video;
    candidate.replace_extension(".srt");
    std::error_code ec;
    if (fs::exists(candidate, ec)) srt = candidate;
  }
  const auto sc = load_script(p);
  const bool planned = d.contains("planned") && d["planned"].is_boolean() && d["planned"].get<bool>();
  const Json pictures = stored(d, "pictures_folder");

  Json view = Json::object();
  view["dir"] = p.dir().string();
  view["name"] = core::projects::display_name(d, p.dir());
  view["mode"] = timeline["mode"];
  view["updated"] = d["updated"];
  view["script"] = script_view(sc);
  view["candidate"] = read_json_file(p.dir() / "script_candidate.json").value_or(Json(nullptr));
  view["picks"] = read_json_file(p.dir() / "picks.json").value_or(Json::array());
  view["video"] = video ? Json(video->string()) : Json(nullptr);
  view["srt"] = srt ? Json(srt->string()) : Json(nullptr);
  view["description"] = description;
  view["files"] = export_files(video);
  view["jobs"] = core::jobs::QUEUE.list(p.dir().string());
  view["build_options"] = stored(d, "build_options");
  view["build_draft"] = build_draft(p);
  // The brand kit summary joins with the brand kits.
  view["own_voice"] = own_voice::view(p, sc);
  view["voice"] = voice_info(p);
  view["channel"] = channel_of(p);
  view["brand_kit"] = nullptr;
  view["angles"] = read_json_file(p.dir() / "angles.json").value_or(Json(nullptr));
  view["planned"] = planned;
  view["pictures_folder"] = pictures.is_string() ? pictures : Json("");
  view["watchability"] =
      planned ? Json(nullptr) : read_json_file(p.dir() / "watchability.json").value_or(Json(nullptr));
  return view;
}

// ---- the script panel ------------------------------------------------------------------------------

Json import_text(const std::string& path, const std::string& text, const std::string& title) {
  const Project p = open_project(path);
  {
    const Hold hold(core::project::folder_lock(p.dir()));
    const auto current = load_script(p);
    if (current && current->locked) throw writer::ScriptLocked("Unlock the script before replacing it.");
    script::ParseOptions options;
    options.title = title;
    if (options.title.empty()) {
      // The project's name, when the customer gave one; a project still "Untitled" keeps the
      // text's own title line, so the project is then shown under the script's title.
      const Json d = p.load();
      const auto name = d.find("name");
      const std::string stored = name != d.end() && name->is_string() ? base::strip(name->get<std::string>()) : "";
      const auto& defaults = core::projects::DEFAULT_NAMES;
      if (std::find(defaults.begin(), defaults.end(), stored) == defaults.end()) options.title = stored;
    }
    save_script(p, script::import_script(text, std::nullopt, options));
  }
  return get_project(path);
}

Json import_upload(const std::string& path, const std::string& name, const std::string& data_b64) {
  const Project p = open_project(path);
  {
    const Hold hold(core::project::folder_lock(p.dir()));
    const auto current = load_script(p);
    if (current && current->locked) throw writer::ScriptLocked("Unlock the script before replacing it.");
    // Only the last part of the name counts: an upload's name never reaches a folder.
    const std::size_t cut = name.find_last_of("/\\");
    const std::string file_name = cut == std::string::npos ? name : name.substr(cut + 1);
    const std::string suffix = script::suffix_of(file_name);
    const auto bytes = base::base64_decode_at_most(data_b64, UPLOAD_LIMIT);
    if (!bytes) throw base::ValueError("That file is too large for a script.");
    if (!script::importable_suffix(suffix)) {
      throw base::ValueError("Can't import " + suffix + " files. Use .txt, .md, .docx or a Google Doc export.");
    }
    std::string title = file_name;
    title.resize(title.size() - suffix.size());  // a known suffix, so as long as it was written
    RemoveOnExit temp{p.dir() / (".upload-" + base::uuid4())};
    fs::create_directory(temp.folder);
    const fs::path file = temp.folder / ("script" + suffix);
    base::write_atomic(file, *bytes);
    script::ParseOptions options;
    options.title = base::replace_all(title, "_", " ");
    save_script(p, script::import_script(std::nullopt, file, options));
  }
  return get_project(path);
}

Json edit_beats(const std::string& path, const Json& beats) {
  const Project p = open_project(path);
  {
    const Hold hold(core::project::folder_lock(p.dir()));
    auto current = load_script(p);
    if (!current) throw base::ValueError("No script yet.");
    writer::require_unlocked(*current);
    if (!beats.is_array()) throw base::ValueError("beats must be a list of lines.");
    std::map<std::string, Beat> by_id;
    for (const Beat& b : current->beats) by_id[b.id] = b;
    static const base::Regex spaces(R"(\s+)");
    std::set<std::string> used;
    std::vector<Beat> lines;
    for (std::size_t i = 0; i < beats.size(); ++i) {
      const Json& line = beats[i];
      if (!line.is_object()) throw base::ValueError(fmt::format("beats[{}] must be an object.", i));
      const std::string text = base::strip(spaces.replace(line_text(line, "text", i).value_or(""), " "));
      if (text.empty()) continue;
      const auto id_it = line.find("id");
      const std::string id = id_it != line.end() && id_it->is_string() ? id_it->get<std::string>() : "";
      Beat b;
      if (auto known = by_id.find(id); !id.empty() && known != by_id.end()) {
        b = known->second;
      } else {
        b.id = well_formed_id(id) && !used.count(id) ? id : new_line_id(used);
      }
      used.insert(b.id);
      b.text = text;
      const auto visual = line_text(line, "visual", i);
      b.visual = visual && !visual->empty() ? visual : std::nullopt;
      if (line.contains("section")) b.section = line_text(line, "section", i).value_or("");
      if (line.contains("pause_after")) b.pause_after = line_pause(line["pause_after"], i);
      b.est_seconds = script::est_seconds(text, current->wpm);
      lines.push_back(std::move(b));
    }
    Script edited = *current;
    edited.beats = std::move(lines);
    edited = script::without_cues(edited);
    if (edited.beats.empty()) throw base::ValueError("The script can't be empty.");
    std::set<std::string> ids;
    for (const Beat& b : edited.beats) ids.insert(b.id);
    std::vector<Json> flags;
    for (const Json& flag : edited.flags) {
      const auto it = flag.find("beat_id");
      if (it != flag.end() && it->is_string() && ids.count(it->get<std::string>())) flags.push_back(flag);
    }
    edited.flags = std::move(flags);
    save_script(p, edited);
  }
  return get_project(path);
}

Json clear_script(const std::string& path) {
  const Project p = open_project(path);
  {
    const Hold hold(core::project::folder_lock(p.dir()));
    const auto current = load_script(p);
    if (current && current->locked) throw writer::ScriptLocked("Unlock the script before starting over.");
    fs::remove(p.dir() / "script.json");
    fs::remove(p.dir() / "script_candidate.json");
  }
  return get_project(path);
}

Json set_locked(const std::string& path, bool locked) {
  const Project p = open_project(path);
  {
    const Hold hold(core::project::folder_lock(p.dir()));
    auto current = load_script(p);
    if (!current) throw base::ValueError("No script yet.");
    if (locked) {
      writer::lock(*current);
    } else {
      writer::unlock(*current);
    }
    save_script(p, *current);
  }
  return get_project(path);
}

Json accept_candidate(const std::string& path, bool accept) {
  const Project p = open_project(path);
  {
    const Hold hold(core::project::folder_lock(p.dir()));
    const fs::path file = p.dir() / "script_candidate.json";
    std::error_code ec;
    if (accept && fs::exists(file, ec)) {
      const Json doc = base::json_parse(base::read_file_or_throw(file));
      if (!doc.is_object() || !doc.contains("script")) throw base::KeyError("script");
      Script draft = Script::from_json(doc["script"]);
      if (const auto current = load_script(p)) {
        draft.sources = current->sources;
        draft.style_id = current->style_id;
      }
      save_script(p, draft);
    }
    fs::remove(file);
  }
  return get_project(path);
}

}  // namespace kestrio::durvex::service
