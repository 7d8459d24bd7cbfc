// Measuring room: sizes, free space, drives, folder markers and the model and font cache.
#include "core/storage.hpp"

#include "base/json_text.hpp"
#include "core/stack.hpp"
#include "platform/system.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>
#include <system_error>
#include <utility>

namespace kestrio::core::storage {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

// The size of the entry itself, not following a final link; nothing when it can't be read.
std::optional<std::int64_t> own_size(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::int64_t>(st.st_size);
}

void add_tree(const fs::path& dir, std::int64_t& total) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const fs::path p = it->path();
    std::error_code probe;
    const fs::file_status link = fs::symlink_status(p, probe);
    if (probe) continue;
    if (fs::is_directory(link)) {
      add_tree(p, total);
      continue;
    }
    // A link to a folder is neither entered nor counted.
    if (fs::is_symlink(link) && fs::is_directory(fs::status(p, probe))) continue;
    if (auto n = own_size(p)) total += *n;
  }
}

}  // namespace

std::int64_t size_of(const fs::path& path) {
  std::error_code ec;
  const fs::file_status st = fs::status(path, ec);
  if (fs::is_regular_file(st)) {
    const auto n = fs::file_size(path, ec);
    return ec ? 0 : static_cast<std::int64_t>(n);
  }
  if (!fs::is_directory(st)) {
    // A broken link or other odd entry: its own size; nothing for a missing path.
    if (fs::is_symlink(fs::symlink_status(path, ec)) && !ec) return own_size(path).value_or(0);
    return 0;
  }
  std::int64_t total = 0;
  add_tree(path, total);
  return total;
}

FreeSpace free_space(const fs::path& path) {
  std::error_code ec;
  fs::path p = path.is_absolute() ? path : fs::absolute(path, ec);
  if (ec) p = path;
  while (!fs::exists(p, ec) && p != p.parent_path() && !p.empty()) p = p.parent_path();
  FreeSpace out;
  out.path = p.string();
  const fs::space_info info = fs::space(p, ec);
  if (ec || info.capacity == static_cast<std::uintmax_t>(-1)) return out;
  out.free = static_cast<std::int64_t>(info.available);
  out.total = static_cast<std::int64_t>(info.capacity);
  return out;
}

ordered_json to_json(const FreeSpace& s) {
  return ordered_json{{"path", s.path}, {"free", s.free}, {"total", s.total}};
}

std::string gb(double n) { return fmt::format("{:.1f} GB", n / static_cast<double>(GB)); }

std::int64_t need_for_build(std::int64_t words) {
  double minutes = static_cast<double>(words) / 150.0;
  if (minutes < 1.0) minutes = 1.0;
  return static_cast<std::int64_t>((1.4 * minutes + 0.8) * static_cast<double>(GB));
}

void check_space(const fs::path& project_dir, std::int64_t words) {
  const std::int64_t need = need_for_build(words);
  const FreeSpace fs_ = free_space(project_dir);
  if (fs_.total != 0 && fs_.free < need) {
    throw NotEnoughSpace("Not enough free space to build: this video needs about " + gb(static_cast<double>(need)) +
                         " while it builds and " + gb(static_cast<double>(fs_.free)) +
                         " is free on the drive holding " + project_dir.filename().string() +
                         ". Archive old projects in Storage, or free some space, then build again.");
  }
}

// ---- Drives and markers ----

ordered_json to_json(const Drive& d) {
  return ordered_json{
      {"name", d.name}, {"path", d.path}, {"free", d.free}, {"total", d.total}, {"internal", d.internal}};
}

namespace detail {

std::vector<Drive> drives_in(const std::vector<fs::path>& parents) {
  std::vector<fs::path> roots = {"/"};
  for (const fs::path& parent : parents) {
    std::error_code ec;
    fs::directory_iterator it(parent, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
      std::error_code probe;
      if (fs::is_symlink(it->symlink_status(probe)) || !fs::is_directory(it->status(probe))) continue;
      roots.push_back(it->path());
    }
  }
  std::vector<Drive> out;
  for (const fs::path& root : roots) {
    const FreeSpace space = free_space(root);
    if (space.total == 0) continue;
    Drive d;
    d.path = root.string();
    d.internal = d.path == "/" || d.path == "C:\\";
    d.name = d.internal ? "This computer" : root.filename().string();
    if (d.name.empty()) d.name = d.path;
    d.free = space.free;
    d.total = space.total;
    out.push_back(std::move(d));
  }
  return out;
}

}  // namespace detail

std::vector<Drive> drives() { return detail::drives_in(platform::drive_folders()); }

void mark_folder(const fs::path& folder, const std::string& fid, const std::string& kind) {
  try {
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) return;
    const std::string text = base::json_text(ordered_json{{"id", fid}, {"kind", kind}});
    std::ofstream out(folder / MARKER, std::ios::binary | std::ios::trunc);
    if (!out) return;
    out << text;
  } catch (const std::exception&) {
    // The folder goes without a marker; the caller carries on.
  }
}

namespace {

// The folders exactly `depth` levels below `root`, hidden ones included, in listing order.
std::vector<fs::path> folders_at(const fs::path& root, int depth) {
  std::vector<fs::path> level = {root};
  for (int d = 0; d < depth; ++d) {
    std::vector<fs::path> next;
    for (const fs::path& dir : level) {
      std::error_code ec;
      fs::directory_iterator it(dir, ec), end;
      for (; !ec && it != end; it.increment(ec)) {
        std::error_code probe;
        if (fs::is_directory(it->status(probe))) next.push_back(it->path());
      }
    }
    level = std::move(next);
  }
  return level;
}

std::optional<std::string> marker_id(const fs::path& file) {
  try {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    const ordered_json doc = base::json_parse(text);
    if (!doc.is_object()) return std::nullopt;
    auto it = doc.find("id");
    if (it == doc.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

namespace detail {

std::map<std::string, std::string> find_moved_in(const ordered_json& entries, const std::vector<fs::path>& roots) {
  std::set<std::string> missing;
  if (entries.is_array()) {
    for (const auto& e : entries) {
      if (!e.is_object() || !e.contains("id") || !e["id"].is_string()) continue;
      const std::string path = e.contains("path") && e["path"].is_string() ? e["path"].get<std::string>() : "";
      std::error_code ec;
      if (path.empty() || !fs::is_directory(path, ec)) missing.insert(e["id"].get<std::string>());
    }
  }
  std::map<std::string, std::string> found;
  if (missing.empty()) return found;
  for (const fs::path& root : roots) {
    for (int depth = 0; depth <= 3; ++depth) {
      for (std::string_view name : {MARKER, OLD_MARKER}) {
        std::vector<fs::path> candidates;
        if (depth == 0) {
          candidates.push_back(root / name);
        } else {
          for (const fs::path& dir : folders_at(root, depth)) {
            std::error_code ec;
            if (fs::exists(fs::symlink_status(dir / name, ec))) candidates.push_back(dir / name);
          }
        }
        for (const fs::path& c : candidates) {
          const auto id = marker_id(c);
          if (id && missing.count(*id) && !found.count(*id)) found[*id] = c.parent_path().string();
        }
      }
    }
  }
  return found;
}

}  // namespace detail

std::map<std::string, std::string> find_moved(const ordered_json& entries) {
  // Look at drives only when something is missing: listing drives measures each one.
  bool any_missing = false;
  if (entries.is_array()) {
    for (const auto& e : entries) {
      std::error_code ec;
      const std::string path = e.is_object() && e.contains("path") && e["path"].is_string() ? e["path"].get<std::string>() : "";
      if (e.is_object() && (path.empty() || !fs::is_directory(path, ec))) any_missing = true;
    }
  }
  if (!any_missing) return {};
  std::vector<fs::path> roots;
  for (const Drive& d : drives()) {
    if (!d.internal) roots.emplace_back(d.path);
  }
  return detail::find_moved_in(entries, roots);
}

// ---- Model and font cache ----

std::int64_t cache_size() {
  const fs::path data = stack::data_dir();
  return size_of(data / "models") + size_of(data / "fonts");
}

std::int64_t prune_cache(std::optional<double> cap_gb, const std::set<std::string>* keep) {
  double cap_in_gb = cap_gb.value_or(0.0);
  if (cap_in_gb == 0.0) cap_in_gb = settings()["cache_cap_gb"].get<double>();
  // A hand-written cap beyond any disk means no cap at all.
  const double cap_bytes = cap_in_gb * static_cast<double>(GB);
  if (!(cap_bytes < 9.0e18)) return 0;
  const auto cap = static_cast<std::int64_t>(cap_bytes);

  struct Candidate {
    fs::path path;
    std::int64_t size;
    long long used;  // nanoseconds: the later of access and change time
  };
  std::vector<Candidate> files;
  const fs::path data = stack::data_dir();
  for (const char* name : {"models", "fonts"}) {
    const fs::path dir = data / name;
    if (!fs::is_directory(dir)) continue;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
      if (!entry.is_regular_file()) continue;
      const std::string fname = entry.path().filename().string();
      if (fname.size() >= 3 && fname.compare(fname.size() - 3, 3, ".ok") == 0) continue;
      struct stat st {};
      if (::stat(entry.path().c_str(), &st) != 0) {
        throw fs::filesystem_error("stat", entry.path(), std::error_code(errno, std::generic_category()));
      }
      files.push_back({entry.path(), static_cast<std::int64_t>(st.st_size), platform::last_used_ns(st)});
    }
  }
  std::int64_t total = 0;
  for (const auto& f : files) total += f.size;
  std::stable_sort(files.begin(), files.end(), [](const Candidate& a, const Candidate& b) { return a.used < b.used; });

  std::int64_t deleted = 0;
  for (const auto& f : files) {
    if (total <= cap) break;
    if (keep && keep->count(f.path.string())) continue;
    std::error_code ec;
    const auto size = fs::file_size(f.path, ec);
    const std::int64_t n = ec ? 0 : static_cast<std::int64_t>(size);
    fs::remove(f.path);
    fs::remove(fs::path(f.path.string() + ".ok"));
    total -= n;
    deleted += n;
  }
  return deleted;
}

}  // namespace kestrio::core::storage
