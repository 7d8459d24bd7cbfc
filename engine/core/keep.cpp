#include "core/keep.hpp"

#include "base/atomic_file.hpp"
#include "base/paths.hpp"
#include "base/random.hpp"
#include "base/regex.hpp"
#include "base/text.hpp"
#include "base/timefmt.hpp"
#include "base/url.hpp"
#include "core/library.hpp"
#include "core/project.hpp"
#include "core/stack.hpp"
#include "core/storage.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <system_error>

namespace kestrio::core::keep {

namespace fs = std::filesystem;

const std::set<std::string, std::less<>> NOT_STOCK = {"web-page", "ai-generated", "generated", "user-supplied"};
const std::set<std::string, std::less<>> STOCK_FREE = {"pages", "my_media", "ai_image", "ai_video", "generated"};

namespace {

std::mutex g_licence_mutex;
std::function<std::set<std::string>()> g_licences;

// Every read-change-write of the memory file and of kept indexes holds this.
std::recursive_mutex g_files;

std::mutex g_cache_mutex;
std::map<std::string, std::pair<fs::file_time_type, Json>> g_idx_cache;

std::string text_or(const Json& record, const char* key, const std::string& fallback = "") {
  const auto it = record.find(key);
  return it != record.end() && it->is_string() ? it->get<std::string>() : fallback;
}


double number_or(const Json& record, const char* key) {
  const auto it = record.find(key);
  if (it == record.end() || it->is_null()) return 0.0;
  if (!it->is_number()) throw base::ValueError(fmt::format("'{}' is not a number.", key));
  return it->get<double>();
}

// The real path: links resolved as far as the path exists.
std::string real_path(const fs::path& p) {
  std::error_code ec;
  const fs::path abs = fs::absolute(p, ec);
  const fs::path real = fs::weakly_canonical(ec ? p : abs, ec);
  return (ec ? abs.lexically_normal() : real).string();
}

bool is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// An unplugged drive: a missing folder under /Volumes.
bool connected(const fs::path& root) { return is_dir(root) || !root.string().starts_with("/Volumes/"); }

// JSON text as the memory file and the indexes are written: one-space indent, ASCII only.
std::string pretty(const Json& data) { return data.dump(1, ' ', true); }

// An object with a "clips" object: the shape of both the memory file and a kept index.
bool has_clips(const Json& data) { return data.is_object() && data.contains("clips") && data["clips"].is_object(); }

// The parsed file for a change, nullopt when it does not exist. A file that is not JSON, or not an
// object with a "clips" object, counts as empty: it is moved aside as "<name>.bad-<unix ms>"
// (so it is never overwritten, and reported once: it is gone afterwards) and keeping goes on. A
// file that exists but can't be read at all (no access, a failing drive) still throws.
std::optional<Json> read_for_change(const fs::path& file) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(file, ec))) return std::nullopt;
  const auto text = base::read_file(file);
  if (!text) throw base::RuntimeError("Couldn't read " + file.string() + ".");
  try {
    Json data = base::json_parse(*text);
    if (has_clips(data)) return data;
  } catch (const std::exception&) {
  }
  // Unix time in milliseconds; a name already taken (two bad files within one) gets a count.
  const std::string stamp = file.string() + ".bad-" + std::to_string(static_cast<std::int64_t>(base::unix_now() * 1000));
  fs::path aside = stamp;
  for (int n = 2; fs::exists(fs::symlink_status(aside, ec)); ++n) aside = stamp + "-" + std::to_string(n);
  fs::rename(file, aside, ec);
  if (ec) throw base::RuntimeError("Couldn't move the unreadable " + file.string() + " aside: " + ec.message() + ".");
  std::fprintf(stderr, "kept footage: %s was not readable; moved it to %s and started afresh\n", file.c_str(),
               aside.c_str());
  return std::nullopt;
}

// The index for a change: an empty index when there is none or it was set aside.
Json index_for_change(const fs::path& root) {
  return read_for_change(index_path(root)).value_or(Json{{"id", ""}, {"clips", Json::object()}});
}

// A ledger source as one folder name: no separators, no dot-only or hidden names.
std::string safe_component(const std::string& source) {
  static const base::Regex unsafe(R"([^\w.\- ])");
  std::string out = unsafe.replace(source, "_");
  if (out.empty() || out.starts_with(".")) out = "_" + out;
  return out;
}

std::string gen_id() {
  std::string hex;
  for (char c : base::uuid4())
    if (c != '-') hex += c;
  return hex.substr(0, 12);
}

// The folders whose index files lookups trust: every kept location of the settings, and the
// current location, by real path.
std::set<std::string> trusted_roots() {
  std::set<std::string> out{real_path(location())};
  const Json s = storage::settings();
  const auto it = s.find("kept_locations");
  if (it != s.end() && it->is_array())
    for (const auto& e : *it)
      if (e.is_object() && e.contains("path") && e["path"].is_string()) out.insert(real_path(e["path"].get<std::string>()));
  return out;
}

// The nearest enclosing folder of `p` holding an index, when it is a trusted kept location.
std::optional<fs::path> kept_root(const fs::path& p) {
  if (p.empty()) return std::nullopt;
  fs::path dir = p.parent_path();
  std::optional<fs::path> found;
  while (true) {
    if (is_file(index_path(dir.empty() ? fs::path(".") : dir))) {
      found = dir.empty() ? fs::path(".") : dir;
      break;
    }
    if (dir.empty() || dir == dir.parent_path()) break;
    dir = dir.parent_path();
  }
  if (!found || !trusted_roots().contains(real_path(*found))) return std::nullopt;
  return found;
}

std::string rel_of(const fs::path& p, const fs::path& root) {
  return p.lexically_relative(root).generic_string();
}

}  // namespace

void set_stock_licences(std::function<std::set<std::string>()> source) {
  std::lock_guard hold(g_licence_mutex);
  g_licences = std::move(source);
}

bool reusable(const std::string& lic) {
  std::function<std::set<std::string>()> source;
  {
    std::lock_guard hold(g_licence_mutex);
    source = g_licences;
  }
  if (!source || lic.empty() || NOT_STOCK.contains(lic)) return false;
  return source().contains(lic);
}

fs::path location() {
  const std::string chosen = storage::settings()["footage_dir"].get<std::string>();
  if (!chosen.empty()) return base::expand_user(fs::path(chosen));
  return storage::default_footage_dir();
}

namespace {

// Whether a lower-cased parameter name names a credential: one of its words (split at anything
// but letters and digits) is one. "api_key", "X-Amz-Signature" and "access_token" are; "design",
// "keyframe" and "monkey" are not.
bool credential_name(const std::string& name) {
  static const std::set<std::string> kWords = {"key", "apikey", "token", "sig", "signature"};
  std::string word;
  for (std::size_t i = 0; i <= name.size(); ++i) {
    const char c = i < name.size() ? name[i] : '\0';
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      word += c;
      continue;
    }
    if (kWords.contains(word)) return true;
    word.clear();
  }
  return false;
}

}  // namespace

std::string without_secrets(const std::string& url) {
  const auto hash = url.find('#');
  const std::string frag = hash == std::string::npos ? "" : url.substr(hash);
  const std::string head = url.substr(0, hash);
  const auto q = head.find('?');
  if (q == std::string::npos) return url;
  std::vector<std::string> kept;
  for (const auto& pair : base::split(head.substr(q + 1), "&")) {
    const std::string name = base::to_lower(base::percent_decode(pair.substr(0, pair.find('=')), true));
    if (credential_name(name)) continue;
    kept.push_back(pair);
  }
  return head.substr(0, q) + (kept.empty() ? "" : "?" + base::join(kept, "&")) + frag;
}

// ---- Footage memory ----

std::vector<Json> used_clips(const project::Project& project) {
  const Json data = project.load();
  std::vector<std::pair<std::string, project::LedgerEntry>> assets;
  try {
    assets = project.entries();
  } catch (const base::KeyError&) {
    // A ledger without assets has no clips to remember.
  }
  const Json& timeline = data.at("timeline");
  const Json beats = timeline.contains("beats") && timeline["beats"].is_array() ? timeline["beats"] : Json::array();

  struct Mapped {
    std::string key;
    const project::LedgerEntry* entry;
    std::optional<std::string> segment;
  };
  std::map<std::string, Mapped> files;
  for (const auto& [key, entry] : assets) {
    const std::string local = entry.local_file.value_or("");
    if (!local.empty()) files[real_path(local)] = {key, &entry, std::nullopt};
    for (const auto& [name, path] : entry.pieces()) files[real_path(path)] = {key, &entry, name};
  }

  const auto said = [&](const Json& item) {
    const double mid = (number_or(item, "start") + number_or(item, "end")) / 2;
    for (const auto& b : beats)
      if (number_or(b, "start") <= mid && mid <= number_or(b, "end")) return text_or(b, "text");
    return std::string();
  };

  std::vector<std::pair<std::string, std::string>> shown;  // real path, beat text; first wins
  std::set<std::string> seen;
  const Json& tracks = timeline.at("tracks");
  const Json video = tracks.contains("video") && tracks["video"].is_array() ? tracks["video"] : Json::array();
  for (const auto& item : video) {
    const std::string text = base::cut_code_points(said(item), 200);
    std::set<std::string> refs;
    const std::string asset = text_or(item, "asset");
    if (!asset.empty()) refs.insert(asset);
    const auto graphic = item.find("graphic");
    if (graphic != item.end() && base::truthy(*graphic)) storage::walk_assets(*graphic, refs);
    for (const auto& ref : refs) {
      const std::string file = ref.starts_with("/") ? ref : project.resolve(ref);
      if (file.empty()) continue;
      const std::string real = real_path(file);
      if (seen.insert(real).second) shown.emplace_back(real, text);
    }
  }

  std::vector<Json> out;
  for (const auto& [real, text] : shown) {
    const auto it = files.find(real);
    if (it == files.end()) continue;
    const auto& [key, found, segment] = it->second;
    const project::LedgerEntry& entry = *found;
    const std::string source = project::ledger_text(entry.source);
    if (STOCK_FREE.contains(source) || !reusable(project::ledger_text(entry.license))) continue;
    std::error_code ec;
    const auto size = fs::is_regular_file(real, ec) ? fs::file_size(real, ec) : 0;
    out.push_back({
        {"key", segment ? key + "@" + *segment : key},
        {"file", real},
        {"segment", segment ? Json(*segment) : Json(nullptr)},
        {"source", source},
        {"asset_id", project::ledger_text(entry.asset_id)},
        {"kind", entry.kind},
        {"url", entry.url},
        {"page_url", entry.page_url},
        {"license", project::ledger_text(entry.license)},
        {"author", project::ledger_text(entry.author)},
        {"attribution", project::ledger_text(entry.attribution)},
        {"shows", text},
        {"size", ec ? 0 : static_cast<std::int64_t>(size)},
    });
  }
  return out;
}

Json context(const project::Project& project) {
  const Json data = project.load();
  // Channel rules (and so a niche) are not kept by this engine yet: the niche stays empty.
  return {{"project", text_or(data, "name")}, {"channel", text_or(data, "channel")}, {"niche", ""}};
}

fs::path memory_file() { return stack::data_dir() / "footage_memory.json"; }

int remember(const project::Project& project) {
  std::lock_guard hold(g_files);
  Json memory = read_for_change(memory_file()).value_or(Json{{"clips", Json::object()}});
  const Json ctx = context(project);
  const auto clips = used_clips(project);
  int count = 0;
  for (const auto& rec : clips) {
    Json fresh = rec;
    fresh.erase("file");
    fresh.erase("size");
    for (const char* k : {"url", "page_url"})
      if (fresh[k].is_string()) fresh[k] = without_secrets(fresh[k].get<std::string>());
    const std::string key = rec["key"].get<std::string>();
    Json old = memory["clips"].contains(key) && memory["clips"][key].is_object() ? memory["clips"][key] : Json::object();
    std::set<std::string> used;
    if (old.contains("used") && old["used"].is_array())
      for (const auto& u : old["used"])
        if (u.is_string()) used.insert(u.get<std::string>());
    used.insert(ctx["project"].get<std::string>());
    std::vector<std::string> names(used.begin(), used.end());  // byte order is code-point order in UTF-8
    if (names.size() > 20) names.erase(names.begin(), names.end() - 20);
    fresh["used"] = names;
    fresh["channel"] = ctx["channel"];
    fresh["niche"] = ctx["niche"];
    fresh["last_used"] = base::unix_now();
    for (const auto& [k, v] : fresh.items()) old[k] = v;
    memory["clips"][key] = old;
    ++count;
  }
  fs::create_directories(memory_file().parent_path());
  base::write_atomic(memory_file(), pretty(memory));
  return count;
}

// ---- The kept-footage folder ----

fs::path index_path(const fs::path& root) {
  const fs::path old = root / OLD_INDEX;
  const fs::path cur = root / INDEX;
  std::error_code ec;
  return fs::exists(old, ec) && !fs::exists(cur, ec) ? old : cur;
}

Json load_index(const fs::path& root) {
  try {
    if (auto text = base::read_file(index_path(root))) return base::json_parse(*text);
  } catch (const std::exception&) {
  }
  return {{"id", ""}, {"clips", Json::object()}};
}

void save_index(const fs::path& root, const Json& idx) {
  std::lock_guard hold(g_files);
  base::write_atomic(root / INDEX, pretty(idx));
  std::error_code ec;
  fs::remove(root / OLD_INDEX, ec);
}

Json offer(const project::Project& project) {
  const fs::path root = location();
  const Json idx = is_dir(root) ? load_index(root) : Json{{"clips", Json::object()}};
  const Json kept = idx.contains("clips") && idx["clips"].is_object() ? idx["clips"] : Json::object();
  std::int64_t count = 0, size = 0;
  for (const auto& rec : used_clips(project)) {
    const std::string key = rec["key"].get<std::string>();
    const bool has_file = kept.contains(key) && !text_or(kept[key], "file").empty();
    if (has_file || rec["size"].get<std::int64_t>() == 0) continue;
    ++count;
    size += rec["size"].get<std::int64_t>();
  }
  const Json data = project.load();
  return {{"clips", count},
          {"size", size},
          {"location", root.string()},
          {"connected", connected(root)},
          {"kept", data.contains("kept_footage") && base::truthy(data["kept_footage"])},
          {"keep", storage::settings()["keep_footage"]}};
}

std::int64_t prune(const fs::path& root) {
  std::lock_guard hold(g_files);
  const double cap_gb = storage::settings()["footage_cap_gb"].get<double>();
  const auto cap = static_cast<std::int64_t>(cap_gb * static_cast<double>(storage::GB));
  Json idx = index_for_change(root);
  std::vector<std::pair<std::string, double>> files;
  std::int64_t total = 0;
  for (const auto& [key, e] : idx["clips"].items()) {
    const std::string file = text_or(e, "file");
    if (file.empty()) continue;
    const fs::path rel = fs::path(file).lexically_normal();
    if (rel.is_absolute() || rel.empty() || *rel.begin() == "..") continue;
    files.emplace_back(key, number_or(e, "last_used"));
    total += static_cast<std::int64_t>(number_or(e, "size"));
  }
  std::stable_sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
  std::int64_t freed = 0;
  for (const auto& [key, when] : files) {
    if (total <= cap) break;
    Json& e = idx["clips"][key];
    std::error_code ec;
    fs::remove(root / text_or(e, "file"), ec);
    const auto size = static_cast<std::int64_t>(number_or(e, "size"));
    total -= size;
    freed += size;
    e["file"] = nullptr;
  }
  if (freed != 0) save_index(root, idx);
  return freed;
}

void register_location(const std::string& fid, const fs::path& root) {
  storage::mark_folder(root, fid, "kept");
  Json list = Json::array();
  const Json s = storage::settings();
  if (s.contains("kept_locations") && s["kept_locations"].is_array())
    for (const auto& e : s["kept_locations"])
      if (!(e.is_object() && e.value("id", Json()) == fid)) list.push_back(e);
  list.push_back({{"id", fid}, {"path", root.string()}});
  storage::save_settings({{"kept_locations", list}});
}

int add_to_my_media(const fs::path& root) {
  library::Library lib;
  const std::string want = real_path(root);
  std::optional<std::string> found;
  for (const auto& f : lib.folders())
    if (real_path(f["path"].get<std::string>()) == want) {
      found = f["id"].get<std::string>();
      break;
    }
  if (found)
    lib.scan_folders(*found);
  else
    lib.add_folder(root.string(), true);
  return lib.index_pending();
}

Json keep(const project::Project& project, const std::optional<std::string>& dest, const base::LogFn& log) {
  if (dest && !dest->empty()) storage::save_settings({{"footage_dir", *dest}});
  const fs::path root = location();
  const std::string root_text = root.string();
  if (root_text.starts_with("/Volumes/")) {
    auto it = root.begin();
    fs::path drive = *it++;
    drive /= *it++;
    if (it != root.end()) drive /= *it;
    if (!is_dir(drive))
      throw base::ValueError("The drive for " + root_text + " isn't connected. Plug it in, or choose another folder.");
  }
  fs::create_directories(root);

  const Json ctx = context(project);
  const auto used = used_clips(project);

  // Planned under the lock: which clips to copy and under which names. The copies (gigabytes)
  // are made with the lock let go, so lookups, touch() and remember() go on meanwhile; the index
  // is read again and the new entries written under the lock once the files are in place.
  struct Copy {
    Json rec;
    std::string rel;
  };
  std::vector<Copy> plan;
  std::vector<Json> todo;
  std::int64_t need = 0;
  {
    std::lock_guard hold(g_files);
    Json idx = index_for_change(root);
    if (text_or(idx, "id").empty()) {
      idx["id"] = gen_id();
      save_index(root, idx);
    }
    register_location(idx["id"].get<std::string>(), root);

    for (const auto& rec : used) {
      const std::string key = rec["key"].get<std::string>();
      if (idx["clips"].contains(key) && !text_or(idx["clips"][key], "file").empty()) continue;
      todo.push_back(rec);
    }
    for (const auto& rec : todo) need += rec["size"].get<std::int64_t>();
    const auto space = storage::free_space(root);
    if (space.total != 0 && space.free < need + HEADROOM)
      throw storage::NotEnoughSpace("Not enough room on that drive: the clips need " +
                                    storage::gb(static_cast<double>(need)) + " and " +
                                    storage::gb(static_cast<double>(space.free)) + " is free. Choose another folder.");

    // Which kept file belongs to which clip, so one name never stands for two assets.
    std::map<std::string, std::string> owner;
    for (const auto& [key, e] : idx["clips"].items())
      if (!text_or(e, "file").empty()) owner[text_or(e, "file")] = key;

    for (const auto& rec : todo) {
      const fs::path src = rec["file"].get<std::string>();
      if (!is_file(src)) continue;
      const std::string key = rec["key"].get<std::string>();
      const std::string folder = "clips/" + safe_component(rec["source"].get<std::string>());
      const auto size = rec["size"].get<std::int64_t>();
      std::string name = src.filename().string();
      std::string rel;
      for (int n = 1;; ++n) {
        rel = folder + "/" + name;
        const auto o = owner.find(rel);
        std::error_code ec;
        const bool present = fs::exists(fs::symlink_status(root / rel, ec));
        const bool claimed = o != owner.end() && o->second != key;
        // A file of that name left by an earlier keep of this clip is taken as it is.
        const bool same = present && !claimed && fs::is_regular_file(root / rel, ec) &&
                          static_cast<std::int64_t>(fs::file_size(root / rel, ec)) == size;
        if (!claimed && (!present || same)) break;
        name = src.stem().string() + "-" + std::to_string(n + 1) + src.extension().string();
      }
      owner[rel] = key;
      plan.push_back({rec, rel});
    }
  }

  std::int64_t copied = 0;
  std::vector<Copy> done;
  for (const auto& c : plan) {
    const fs::path src = c.rec["file"].get<std::string>();
    const fs::path target = root / c.rel;
    fs::create_directories(target.parent_path());
    std::error_code ec;
    if (!fs::exists(target, ec)) {
      const fs::path part = base::unique_part_path(target);
      try {
        fs::copy_file(src, part, fs::copy_options::overwrite_existing);
        fs::last_write_time(part, fs::last_write_time(src));
        base::commit_part(part, target);
      } catch (...) {
        fs::remove(part, ec);
        throw;
      }
    }
    done.push_back(c);
    copied += c.rec["size"].get<std::int64_t>();
  }

  {
    std::lock_guard hold(g_files);
    Json idx = index_for_change(root);
    if (text_or(idx, "id").empty()) idx["id"] = gen_id();
    const double now = base::unix_now();
    for (const auto& c : done) {
      Json entry = c.rec;
      entry.erase("file");
      for (const char* k : {"url", "page_url"})
        if (entry[k].is_string()) entry[k] = without_secrets(entry[k].get<std::string>());
      entry["file"] = c.rel;
      entry["project"] = ctx["project"];
      entry["channel"] = ctx["channel"];
      entry["niche"] = ctx["niche"];
      entry["added"] = now;
      entry["last_used"] = now;
      idx["clips"][c.rec["key"].get<std::string>()] = entry;
    }
    save_index(root, idx);
  }
  const std::int64_t pruned = prune(root);

  Json data = project.load();
  data["kept_footage"] = {{"at", base::unix_now()}, {"clips", todo.size()}, {"path", root_text}};
  project.save(data);
  const int indexed = add_to_my_media(root);
  if (log)
    log(fmt::format("Kept {} clip{} ({}) in {}", todo.size(), todo.size() == 1 ? "" : "s",
                    storage::gb(static_cast<double>(copied)), root_text));
  return {{"kept", todo.size()}, {"size", copied}, {"location", root_text}, {"indexed", indexed}, {"pruned", pruned}};
}

// ---- Status and lookup ----

Json find_moved() {
  const Json s = storage::settings();
  Json moved = Json::object();
  for (const char* key : {"kept_locations", "clip_folders"}) {
    const Json list = s.contains(key) && s[key].is_array() ? s[key] : Json::array();
    const auto found = storage::find_moved(list);
    if (found.empty()) continue;
    Json fresh = Json::array();
    for (const auto& e : list) {
      const auto id = e.is_object() && e.contains("id") && e["id"].is_string() ? e["id"].get<std::string>() : "";
      const auto it = found.find(id);
      if (it == found.end()) {
        fresh.push_back(e);
        continue;
      }
      moved[text_or(e, "path")] = it->second;
      Json copy = e;
      copy["path"] = it->second;
      fresh.push_back(copy);
    }
    storage::save_settings({{key, fresh}});
  }
  if (!moved.empty()) {
    const std::string dir = text_or(s, "footage_dir");
    if (!dir.empty() && moved.contains(dir)) storage::save_settings({{"footage_dir", moved[dir]}});
    library::Library lib;
    for (const auto& [old_path, new_path] : moved.items()) lib.move_folder(old_path, new_path.get<std::string>());
  }
  return moved;
}

Json status() {
  find_moved();
  const fs::path root = location();
  const Json idx = is_dir(root) ? load_index(root) : Json{{"clips", Json::object()}};
  std::int64_t clips = 0, all = 0, size = 0;
  if (idx.contains("clips") && idx["clips"].is_object())
    for (const auto& [key, e] : idx["clips"].items()) {
      ++all;
      if (text_or(e, "file").empty()) continue;
      ++clips;
      size += static_cast<std::int64_t>(number_or(e, "size"));
    }
  const Json s = storage::settings();
  return {{"path", root.string()},
          {"connected", connected(root)},
          {"clips", clips},
          {"links", all - clips},
          {"size", size},
          {"cap", s["footage_cap_gb"].get<double>() * static_cast<double>(storage::GB)},
          {"free", storage::free_space(root).free},
          {"keep", s["keep_footage"]}};
}

std::optional<Json> info_for(const std::string& path) {
  const fs::path p(path);
  const auto root = kept_root(p);
  if (!root) return std::nullopt;
  Json idx;
  try {
    const fs::path ip = index_path(*root);
    const auto mt = fs::last_write_time(ip);
    std::optional<Json> cached;
    {
      std::lock_guard hold(g_cache_mutex);
      const auto it = g_idx_cache.find(root->string());
      if (it != g_idx_cache.end() && it->second.first == mt) cached = it->second.second;
    }
    idx = cached ? *cached : load_index(*root);
    std::lock_guard hold(g_cache_mutex);
    g_idx_cache[root->string()] = {mt, idx};
  } catch (const fs::filesystem_error&) {
    return std::nullopt;
  }
  const std::string rel = rel_of(p, *root);
  if (!idx.contains("clips") || !idx["clips"].is_object()) return std::nullopt;
  for (const auto& [key, e] : idx["clips"].items())
    if (e.is_object() && text_or(e, "file") == rel && !rel.empty()) return e;
  return std::nullopt;
}

void touch(const std::string& path) {
  const fs::path p(path);
  const auto root = kept_root(p);
  if (!root) return;
  std::lock_guard hold(g_files);
  Json idx = index_for_change(*root);
  const std::string rel = rel_of(p, *root);
  bool hit = false;
  for (auto& [key, e] : idx["clips"].items())
    if (e.is_object() && text_or(e, "file") == rel) {
      e["last_used"] = base::unix_now();
      hit = true;
    }
  if (hit) save_index(*root, idx);
}

}  // namespace kestrio::core::keep
