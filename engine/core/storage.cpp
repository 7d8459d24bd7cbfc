#include "core/storage.hpp"

#include "base/atomic_file.hpp"
#include "base/json_text.hpp"
#include "base/paths.hpp"
#include "base/record.hpp"
#include "core/stack.hpp"
#include "core/system.hpp"
#include "platform/folders.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <optional>
#include <cstdlib>
#include <fstream>
#include <ios>
#include <iterator>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

namespace kestrio::core::storage {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

// storage.json as it is read and written. The caps stay as stored (whole numbers until a save
// makes them floats); a speed that is not stored is the effective default at the time of reading.
struct Stored {
  std::string keep_footage = "ask";
  std::string footage_dir;
  base::Json footage_cap_gb = 20;
  std::string projects_dir;
  std::vector<std::string> project_roots;
  std::optional<std::string> speed;
  base::Json cache_cap_gb = 5;
  std::vector<base::Json> kept_locations;  // {"id", "path"} records
  std::vector<base::Json> clip_folders;    // {"id", "path"} records
};

std::optional<std::string> a_number(const base::Json& v) {
  if (v.is_number()) return std::nullopt;
  return "must be a number";
}

// Hand-written files may hold any keys and values: unknown keys are dropped and a value of the
// wrong type reads as its default, so every reader can rely on the types.
const base::RecordSpec<Stored>& stored_spec() {
  static const auto spec = base::RecordSpec<Stored>("storage settings")
                               .field("keep_footage", &Stored::keep_footage)
                               .field("footage_dir", &Stored::footage_dir)
                               .field("footage_cap_gb", &Stored::footage_cap_gb, base::Rule(), a_number)
                               .field("projects_dir", &Stored::projects_dir)
                               .field("project_roots", &Stored::project_roots)
                               .field("speed", &Stored::speed)
                               .field("cache_cap_gb", &Stored::cache_cap_gb, base::Rule(), a_number)
                               .field("kept_locations", &Stored::kept_locations, base::Rule().items(base::Rule().object()))
                               .field("clip_folders", &Stored::clip_folders, base::Rule().items(base::Rule().object()))
                               .lenient()
                               .ignore_unknown();
  return spec;
}

// The settings as written: a stored speed, or `speed` when none is stored.
ordered_json written(Stored s, const std::string& speed) {
  if (!s.speed) s.speed = speed;
  return base::write_record(stored_spec(), s);
}

}  // namespace

const ordered_json DEFAULTS = written(Stored{}, "balanced");

fs::path settings_file() { return stack::data_dir() / "storage.json"; }

namespace {

// The settings file's object, or an empty object for anything that is not one.
ordered_json read_file_object(const fs::path& path) {
  std::string text;
  try {
    std::ifstream in(path, std::ios::binary);
    if (!in) return ordered_json::object();
    // A read error (a folder in the file's place, a failing disk) throws from the stream buffer.
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (in.bad()) return ordered_json::object();
  } catch (const std::ios_base::failure&) {
    return ordered_json::object();
  }
  // A byte-order mark is not JSON; the library would skip it silently, so refuse it here.
  if (text.rfind("\xEF\xBB\xBF", 0) == 0) return ordered_json::object();
  // The parser refuses text that is not UTF-8 (inside strings it checks every sequence; outside
  // them any byte above ASCII is a syntax error).
  ordered_json doc = ordered_json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) return ordered_json::object();
  return doc;
}

// A folder named by a setting or the environment, with a leading "~" expanded.
fs::path folder_from_text(const std::string& text) { return base::expand_user(fs::path(text)); }


}  // namespace

ordered_json settings() {
  return written(base::read_record(stored_spec(), read_file_object(settings_file())), default_speed());
}

fs::path default_projects_dir() { return stack::named(platform::videos_dir()); }

fs::path default_footage_dir() { return platform::videos_dir() / "Kestrio footage"; }

fs::path projects_root() {
  fs::path root;
  if (std::string env = base::env("PRAMBLE_PROJECTS"); !env.empty()) {
    root = folder_from_text(env);
  } else if (std::string chosen = settings()["projects_dir"].get<std::string>(); !chosen.empty()) {
    root = folder_from_text(chosen);
  } else {
    root = default_projects_dir();
  }
  fs::create_directories(root);
  return root;
}

std::vector<fs::path> project_roots() {
  if (std::string env = base::env("PRAMBLE_PROJECTS"); !env.empty()) {
    return {base::resolve_path(folder_from_text(env))};
  }
  const ordered_json s = settings();
  std::vector<std::string> candidates;
  candidates.push_back(s["projects_dir"].get<std::string>());
  for (const auto& earlier : s["project_roots"]) candidates.push_back(earlier.get<std::string>());
  candidates.push_back(default_projects_dir().string());

  std::vector<fs::path> roots;
  for (const std::string& candidate : candidates) {
    if (candidate.empty()) continue;
    fs::path root = base::resolve_path(folder_from_text(candidate));
    if (std::find(roots.begin(), roots.end(), root) == roots.end()) roots.push_back(std::move(root));
  }
  return roots;
}

std::vector<fs::path> all_project_dirs() {
  std::vector<fs::path> found;
  for (const fs::path& root : project_roots()) {
    std::error_code ec;
    if (!fs::is_directory(root, ec)) continue;
    // Callers expect a list, so a root that can't be read (or stops being readable half-way)
    // gives what was listed so far instead of an error.
    fs::directory_iterator it(root, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
      const fs::path sub = root / it->path().filename();
      std::error_code probe;
      // Any entry named project.json counts, even a link whose target is gone; a plain file in
      // the root has no entries below it and fails here.
      if (fs::exists(fs::symlink_status(sub / "project.json", probe))) found.push_back(sub);
    }
  }
  return found;
}

}  // namespace kestrio::core::storage

namespace kestrio::core::storage {

namespace {

// Held for the whole of a save, so two saves never interleave and a later one starts from the
// earlier one's result.
std::recursive_mutex& save_lock() {
  static std::recursive_mutex lock;
  return lock;
}

bool one_of(const ordered_json& v, std::initializer_list<const char*> allowed) {
  if (!v.is_string()) return false;
  const auto& text = v.get_ref<const std::string&>();
  return std::any_of(allowed.begin(), allowed.end(), [&](const char* a) { return text == a; });
}

// A cap in GB: a number or a numeric text, at least 1.0.
double cap_value(const std::string& key, const ordered_json& v) {
  double n = 0;
  if (v.is_number()) {
    n = v.get<double>();
  } else if (v.is_string()) {
    std::string text = v.get<std::string>();
    const auto first = text.find_first_not_of(" \t\n\r\f\v");
    const auto last = text.find_last_not_of(" \t\n\r\f\v");
    text = first == std::string::npos ? "" : text.substr(first, last - first + 1);
    char* end = nullptr;
    n = text.empty() ? 0 : std::strtod(text.c_str(), &end);
    if (text.empty() || end != text.c_str() + text.size()) {
      throw base::ValueError(key + " is a number of GB");
    }
  } else {
    throw base::ValueError(key + " is a number of GB");
  }
  // An endless cap can't be stored as a size; it is no number of GB either.
  if (!std::isfinite(n)) throw base::ValueError(key + " is a number of GB");
  return std::max(1.0, n);
}

// A digits-only environment value, or nothing.
std::optional<long long> digits_env(const char* name) {
  const std::string v = base::env(name);
  if (v.empty() || v.size() > 9) return std::nullopt;
  if (!std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  return std::stoll(v);
}

}  // namespace

std::string default_speed() {
  return system::small_machine() ? "gentle" : DEFAULTS["speed"].get<std::string>();
}

ordered_json save_settings(const ordered_json& changes) {
  std::lock_guard<std::recursive_mutex> hold(save_lock());
  ordered_json s = settings();
  if (!changes.is_null() && !changes.is_object()) throw base::ValueError("Storage settings must be a JSON object.");
  if (changes.is_object()) {
    for (const auto& [key, given] : changes.items()) {
      if (!DEFAULTS.contains(key)) throw base::ValueError("Unknown storage setting: " + key);
      ordered_json value = given;
      if (key == "keep_footage") {
        if (!one_of(value, {"ask", "always", "never"})) throw base::ValueError("keep_footage is ask, always or never");
      } else if (key == "speed") {
        if (!one_of(value, {"gentle", "balanced", "fast"})) throw base::ValueError("speed is gentle, balanced or fast");
      } else if (key == "footage_cap_gb" || key == "cache_cap_gb") {
        value = cap_value(key, value);
      } else if (key == "footage_dir" || key == "projects_dir") {
        if (!value.is_string()) throw base::ValueError(key + " is a folder path");
        const std::string text = value.get<std::string>();
        if (!text.empty()) {
          const fs::path folder = base::resolve_path(folder_from_text(text));
          fs::create_directories(folder);
          value = folder.string();
          if (key == "projects_dir") {
            ordered_json& roots = s["project_roots"];
            if (std::find(roots.begin(), roots.end(), value) == roots.end()) roots.push_back(value);
          }
        }
      }
      s[key] = std::move(value);
    }
  }
  // Through the declaration, so what is written is what the next read gives back.
  s = written(base::read_record(stored_spec(), s), default_speed());
  const fs::path file = settings_file();
  fs::path tmp = file;
  tmp.replace_extension(".tmp");
  base::write_atomic(file, base::json_text(s, base::JsonStyle{.indent = 1}), tmp);
  return s;
}

SpeedProfile speed_profile_for(int cpu) {
  if (cpu <= 0) cpu = 4;
  SpeedProfile p;
  p.speed = settings()["speed"].get<std::string>();
  if (p.speed == "gentle") {
    p.workers = 1;
    p.threads = std::max(2, cpu / 4);
    p.nice = 15;
  } else if (p.speed == "fast") {
    p.workers = std::max(1, std::min(4, cpu / 2));
    p.threads = 0;
    p.nice = 0;
  } else {
    p.workers = std::max(1, std::min(3, cpu / 4));
    p.threads = std::max(2, cpu / 2);
    p.nice = 10;
  }
  if (auto w = digits_env("PRAMBLE_RENDER_WORKERS"); w && *w > 0) p.workers = static_cast<int>(*w);
  if (auto t = digits_env("PRAMBLE_FFMPEG_THREADS")) p.threads = static_cast<int>(*t);
  return p;
}

SpeedProfile speed_profile() { return speed_profile_for(static_cast<int>(std::thread::hardware_concurrency())); }

ordered_json to_json(const SpeedProfile& p) {
  return ordered_json{{"speed", p.speed}, {"workers", p.workers}, {"threads", p.threads}, {"nice", p.nice}};
}

}  // namespace kestrio::core::storage
