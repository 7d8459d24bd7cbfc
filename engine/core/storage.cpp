#include "core/storage.hpp"

#include "base/paths.hpp"
#include "core/stack.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <ios>
#include <iterator>
#include <string>
#include <system_error>

namespace kestrio::core::storage {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

const ordered_json DEFAULTS = {
    {"keep_footage", "ask"},
    {"footage_dir", ""},
    {"footage_cap_gb", 20},
    {"projects_dir", ""},
    {"project_roots", ordered_json::array()},
    {"speed", "balanced"},
    {"cache_cap_gb", 5},
    {"kept_locations", ordered_json::array()},
    {"clip_folders", ordered_json::array()},
};

namespace {

fs::path settings_file() { return stack::data_dir() / "storage.json"; }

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

bool all_of_type(const ordered_json& list, ordered_json::value_t type) {
  return std::all_of(list.begin(), list.end(), [type](const ordered_json& v) { return v.type() == type; });
}

// Whether a stored value has the type of the setting's default.
bool well_typed(const std::string& key, const ordered_json& value) {
  const ordered_json& def = DEFAULTS.at(key);
  if (def.is_string()) return value.is_string();
  if (def.is_number()) return value.is_number();
  if (!value.is_array()) return false;
  if (key == "project_roots") return all_of_type(value, ordered_json::value_t::string);
  return all_of_type(value, ordered_json::value_t::object);
}

// A folder named by a setting or the environment, with a leading "~" expanded.
fs::path folder_from_text(const std::string& text) { return base::expand_user(fs::path(text)); }

std::string env_value(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

}  // namespace

ordered_json settings() {
  const ordered_json stored = read_file_object(settings_file());
  ordered_json s = DEFAULTS;
  for (auto& [key, value] : s.items()) {
    auto it = stored.find(key);
    if (it != stored.end() && well_typed(key, *it)) value = *it;
  }
  return s;
}

fs::path default_projects_dir() { return stack::named(base::home_dir() / "Movies"); }

fs::path default_footage_dir() { return base::home_dir() / "Movies" / "Kestrio footage"; }

fs::path projects_root() {
  fs::path root;
  if (std::string env = env_value("PRAMBLE_PROJECTS"); !env.empty()) {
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
  if (std::string env = env_value("PRAMBLE_PROJECTS"); !env.empty()) {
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
