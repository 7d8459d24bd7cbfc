#include "core/uninstall.hpp"

#include "base/json_text.hpp"
#include "base/paths.hpp"
#include "core/keep.hpp"
#include "core/keystore.hpp"
#include "core/stack.hpp"
#include "core/storage.hpp"
#include "platform/folders.hpp"
#include "platform/system.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <set>
#include <system_error>

namespace kestrio::core::uninstall {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

std::atomic<bool>& removed() {
  static std::atomic<bool> flag{false};
  return flag;
}

const std::vector<DataPart> DATA_PARTS = {
    {"models", "Downloaded AI models and fonts", {"models", "fonts"}},
    {"tools", "Downloaded tools (FFmpeg, speech-to-text)", {"tools"}},
    {"browsers", "Page browser (shows the source pages being quoted)", {"browsers"}},
    {"caches", "Caches, thumbnails and the clip index", {"cache", "media"}},
};

const std::vector<std::string> APP_DIR_NAMES = {
    std::string(stack::APP_NAME), std::string(stack::OLD_NAME), "com.kestrio.app", "kestrio-engine", "pramble-engine",
    "ai.pramble.app"};

namespace {

constexpr const char* kSavedState = "com.kestrio.app.savedState";

// The path made absolute and normalised by its text alone; links are not followed.
fs::path absolute_form(const fs::path& p) {
  std::error_code ec;
  fs::path a = fs::absolute(p, ec);
  if (ec) a = p;
  a = a.lexically_normal();
  if (a.has_parent_path() && a.filename().empty()) a = a.parent_path();
  return a;
}

// `p` equals `root` or lies below it, comparing whole components.
bool at_or_under(const fs::path& p, const fs::path& root) {
  auto pi = p.begin();
  for (auto ri = root.begin(); ri != root.end(); ++ri, ++pi) {
    if (ri->empty()) continue;
    if (pi == p.end() || *pi != *ri) return false;
  }
  return true;
}

std::size_t components(const fs::path& p) {
  std::size_t n = 0;
  for (const auto& part : p) {
    if (!part.empty()) ++n;
  }
  return n;
}

bool is_link(const fs::path& p) {
  std::error_code ec;
  return fs::is_symlink(fs::symlink_status(p, ec));
}

// Something is there, following links; or a link is there, whatever it points to.
bool present(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec) || is_link(p);
}

// The project.json of `d` is a file (a link to one counts) holding a JSON object with an id: the
// sign of a folder this app made.
bool kestrio_project(const fs::path& d) {
  std::error_code ec;
  if (!fs::is_regular_file(d / "project.json", ec)) return false;
  try {
    std::ifstream in(d / "project.json", std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const ordered_json doc = base::json_parse(text);
    return doc.is_object() && doc.contains("id") && doc["id"].is_string() && !doc["id"].get<std::string>().empty();
  } catch (const std::exception&) {
    return false;
  }
}

const std::vector<std::string>& kept_names() {
  static const std::vector<std::string> names = {"clips",
                                                 std::string(keep::INDEX),
                                                 std::string(keep::OLD_INDEX),
                                                 std::string(keep::INDEX) + ".tmp",
                                                 std::string(storage::MARKER),
                                                 std::string(storage::OLD_MARKER)};
  return names;
}

ordered_json item(const std::string& id, const std::string& label, std::int64_t size,
                  const std::vector<fs::path>& paths) {
  ordered_json list = ordered_json::array();
  for (const fs::path& p : paths) list.push_back(p.string());
  return ordered_json{{"id", id}, {"label", label}, {"size", size}, {"paths", list}};
}

std::int64_t sizes(const std::vector<fs::path>& paths) {
  std::int64_t n = 0;
  for (const fs::path& p : paths) n += storage::size_of(p);
  return n;
}

struct Outcome {
  ordered_json removed = ordered_json::array();
  ordered_json failed = ordered_json::array();
};

void delete_path(const fs::path& p, bool allowed, Outcome& out) {
  if (!present(p)) return;
  if (!allowed) throw Refused("Refusing to delete " + p.string() + ": it is outside Kestrio's folders.");
  const bool link = is_link(p);
  const std::int64_t size = link ? 0 : storage::size_of(p);
  std::vector<std::string> notes;
  std::error_code ec;
  if (link || !fs::is_directory(fs::symlink_status(p, ec))) {
    std::error_code rm;
    if (!fs::remove(p, rm) && rm) notes.push_back(p.string() + ": " + rm.message());
  } else {
    base::remove_tree(p, &notes);
  }
  if (!notes.empty()) {
    out.failed.push_back(ordered_json{{"path", p.string()}, {"error", notes.front()}});
  } else {
    out.removed.push_back(ordered_json{{"path", p.string()}, {"size", size}});
  }
}

}  // namespace

namespace detail {

bool isolated() {
  const char* v = std::getenv("PRAMBLE_DATA");
  return v != nullptr && *v != '\0';
}

std::vector<fs::path> data_roots() {
  const fs::path data = base::resolve_path(stack::data_dir());
  std::vector<fs::path> roots = {data};
  if (isolated()) return roots;
  const fs::path old = data.parent_path() / stack::OLD_NAME;
  std::error_code ec;
  if (fs::is_directory(old, ec) && base::resolve_path(old) != data) roots.push_back(base::resolve_path(old));
  return roots;
}

std::vector<fs::path> window_dirs() {
  if (isolated()) return {};
  const fs::path home = base::home_dir();
  std::vector<fs::path> candidates;
  const char* names[] = {"com.kestrio.app", "kestrio-engine", "pramble-engine", "ai.pramble.app"};
  if constexpr (platform::IS_MAC) {
    const fs::path lib = home / "Library";
    for (const char* where : {"Caches", "WebKit"}) {
      for (const char* name : names) candidates.push_back(lib / where / name);
    }
    candidates.push_back(lib / "Application Support" / "com.kestrio.app");
    candidates.push_back(lib / "Saved Application State" / kSavedState);
  } else if constexpr (platform::IS_LINUX) {
    // The desktop shell's web view keeps its caches and site data under the program's name in the
    // XDG cache and data folders.
    for (const char* name : names) candidates.push_back(platform::cache_home() / name);
    candidates.push_back(platform::data_home() / "com.kestrio.app");
  }
  std::vector<fs::path> out;
  for (const fs::path& c : candidates) {
    std::error_code ec;
    if (fs::exists(c, ec)) out.push_back(c);
  }
  return out;
}

bool not_home(const fs::path& root) {
  const fs::path r = base::resolve_path(root);
  const fs::path home = base::resolve_path(base::home_dir());
  if (r == home || at_or_under(home, r)) return false;
  return components(r) >= 3;
}

bool base_ok(const fs::path& root) {
  const fs::path r = base::resolve_path(root);
  if (!not_home(r)) return false;
  if (isolated() && r == base::resolve_path(std::getenv("PRAMBLE_DATA"))) return true;
  const std::string name = r.filename().string();
  return name == kSavedState || std::find(APP_DIR_NAMES.begin(), APP_DIR_NAMES.end(), name) != APP_DIR_NAMES.end();
}

bool confined(const fs::path& path, const std::vector<fs::path>& roots) {
  const fs::path p = absolute_form(path);
  for (const fs::path& root : roots) {
    if (base_ok(root) && at_or_under(p, base::resolve_path(root))) return true;
  }
  return false;
}

std::vector<fs::path> projects() {
  const std::vector<fs::path> roots = storage::project_roots();
  std::vector<fs::path> out;
  for (const fs::path& d : storage::all_project_dirs()) {
    if (is_link(d) || !kestrio_project(d)) continue;
    const fs::path parent = base::resolve_path(d).parent_path();
    if (std::find(roots.begin(), roots.end(), parent) == roots.end()) continue;
    out.push_back(d);
  }
  return out;
}

std::pair<fs::path, std::vector<fs::path>> kept() {
  const fs::path kroot = keep::location();
  std::error_code ec;
  if (!fs::is_directory(kroot, ec) ||
      (!fs::is_regular_file(kroot / keep::INDEX, ec) && !fs::is_regular_file(kroot / keep::OLD_INDEX, ec))) {
    return {kroot, {}};
  }
  std::vector<fs::path> parts;
  for (const std::string& name : kept_names()) {
    if (present(kroot / name)) parts.push_back(kroot / name);
  }
  return {kroot, parts};
}

bool project_ok(const fs::path& d) {
  const fs::path a = absolute_form(d);
  if (is_link(a) || !kestrio_project(a)) return false;
  const fs::path parent = base::resolve_path(a.parent_path());
  const std::vector<fs::path> roots = storage::project_roots();
  if (std::find(roots.begin(), roots.end(), parent) == roots.end()) return false;
  return not_home(a.parent_path());
}

bool kept_ok(const fs::path& p, const fs::path& kroot) {
  const fs::path a = absolute_form(p);
  if (a.parent_path() != absolute_form(kroot)) return false;
  const std::string name = a.filename().string();
  const auto& names = kept_names();
  return std::find(names.begin(), names.end(), name) != names.end();
}

void rmdir_if_empty(const fs::path& d) {
  std::error_code ec;
  if (is_link(d) || !fs::is_directory(d, ec)) return;
  std::vector<fs::path> entries;
  for (fs::directory_iterator it(d, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name != ".DS_Store" && name != storage::MARKER && name != storage::OLD_MARKER) return;
    entries.push_back(it->path());
  }
  if (ec) return;
  for (const fs::path& e : entries) {
    if (!fs::remove(e, ec) && ec) return;
  }
  fs::remove(d, ec);
}

}  // namespace detail

ordered_json plan() {
  const std::vector<fs::path> roots = detail::data_roots();
  const fs::path& data = roots.front();
  ordered_json items = ordered_json::array();
  std::int64_t parts_total = 0;
  for (const DataPart& part : DATA_PARTS) {
    std::vector<fs::path> paths;
    for (const char* folder : part.folders) {
      std::error_code ec;
      if (fs::exists(data / folder, ec)) paths.push_back(data / folder);
    }
    const std::int64_t size = sizes(paths);
    parts_total += size;
    items.push_back(item(part.id, part.label, size, paths));
  }
  items.push_back(item("settings", "Saved settings, spending log, channel memory and logs",
                       std::max<std::int64_t>(0, storage::size_of(data) - parts_total), {data}));
  for (std::size_t i = 1; i < roots.size(); ++i) {
    items.push_back(item("old", "Files from before the rename (" + roots[i].filename().string() + ")",
                         storage::size_of(roots[i]), {roots[i]}));
  }
  const std::vector<fs::path> windows = detail::window_dirs();
  if (!windows.empty()) items.push_back(item("window", "The app window's caches", sizes(windows), windows));

  const std::vector<fs::path> projects = detail::projects();
  const auto [kroot, kparts] = detail::kept();
  ordered_json optional = ordered_json::array();
  optional.push_back(item("projects", "Your projects and exported videos (" + std::to_string(projects.size()) + ")",
                          sizes(projects), projects));
  if (!kparts.empty()) optional.push_back(item("kept", "Kept footage (clips saved for later videos)", sizes(kparts), {kroot}));

  ordered_json untouched = ordered_json::array();
  const ordered_json settings = storage::settings();
  for (const auto& folder : settings["clip_folders"]) {
    if (folder.contains("path") && folder["path"].is_string()) untouched.push_back(folder["path"]);
  }
  const auto total = [](const ordered_json& list) {
    std::int64_t n = 0;
    for (const auto& i : list) n += i["size"].get<std::int64_t>();
    return n;
  };
  const std::string platform(platform::os_name());
  return ordered_json{{"items", items},       {"total", total(items)},     {"optional", optional},
                      {"optional_total", total(optional)}, {"untouched", untouched}, {"platform", platform}};
}

std::vector<SecretName> secret_names(const std::vector<SecretName>& declared) {
  std::set<SecretName> names;
  for (const auto& pair : declared) {
    if (!pair.first.empty() && !pair.second.empty()) names.insert(pair);
  }
  try {
    std::ifstream in(stack::data_dir() / keystore::SLOTS_FILE, std::ios::binary);
    if (in) {
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      const ordered_json doc = base::json_parse(text);
      if (doc.is_object()) {
        for (const auto& [name, value] : doc.items()) {
          const auto dot = name.find('.');
          if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) continue;
          names.insert({name.substr(0, dot), name.substr(dot + 1)});
        }
      }
    }
  } catch (const std::exception&) {
    // An unreadable or damaged slots file adds nothing.
  }
  return {names.begin(), names.end()};
}

ordered_json run(bool keys, bool projects, const std::vector<SecretName>& declared) {
  Outcome out;
  int key_count = 0;
  if (keys) {
    for (const auto& [provider, field] : secret_names(declared)) {
      try {
        keystore::remove(provider, field);
        ++key_count;
      } catch (const std::exception&) {
        // Skipped and not counted; the next entry is tried.
      }
    }
  }
  if (projects) {
    const std::vector<fs::path> roots = storage::project_roots();
    for (const fs::path& folder : detail::projects()) delete_path(folder, detail::project_ok(folder), out);
    const auto [kroot, parts] = detail::kept();
    for (const fs::path& part : parts) delete_path(part, detail::kept_ok(part, kroot), out);
    for (const fs::path& root : roots) detail::rmdir_if_empty(root);
    detail::rmdir_if_empty(kroot);
  }
  for (const fs::path& w : detail::window_dirs()) delete_path(w, detail::confined(w, {w}), out);
  for (const fs::path& d : detail::data_roots()) delete_path(d, detail::confined(d, {d}), out);
  removed().store(true);
  std::int64_t freed = 0;
  for (const auto& r : out.removed) freed += r["size"].get<std::int64_t>();
  return ordered_json{{"removed", out.removed}, {"failed", out.failed}, {"keys", key_count}, {"freed", freed}};
}

void finish() {
  try {
    for (const fs::path& d : detail::data_roots()) {
      std::error_code ec;
      if (fs::exists(d, ec) && detail::confined(d, {d})) fs::remove_all(d, ec);
    }
  } catch (...) {
    // The process ends either way.
  }
  std::_Exit(0);
}

}  // namespace kestrio::core::uninstall
