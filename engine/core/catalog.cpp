#include "core/catalog.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <mutex>
#include <set>
#include <vector>

#include "base/atomic_file.hpp"
#include "base/errors.hpp"
#include "base/paths.hpp"
#include "base/record.hpp"
#include "base/text.hpp"
#include "base/threads.hpp"
#include "base/timefmt.hpp"
#include "core/stack.hpp"

namespace kestrio::core::catalog {

namespace fs = std::filesystem;

namespace {

// The entry keys a downloaded copy may set, each with the kind of value it must have.
enum class Shape { list, object, text };
const std::vector<std::pair<std::string, Shape>>& fields() {
  static const std::vector<std::pair<std::string, Shape>> table = {
      {"hosts", Shape::list},         {"endpoints", Shape::object}, {"models", Shape::list},
      {"default_model", Shape::text}, {"aliases", Shape::object},   {"vision_models", Shape::list},
      {"rate", Shape::list},          {"settings", Shape::object},  {"status", Shape::object},
      {"price", Shape::object},
  };
  return table;
}

bool has_shape(const Json& v, Shape shape) {
  switch (shape) {
    case Shape::list: return v.is_array();
    case Shape::object: return v.is_object();
    case Shape::text: return v.is_string();
  }
  return false;
}

bool all_strings(const Json& list) {
  for (const auto& v : list) {
    if (!v.is_string()) return false;
  }
  return true;
}

bool is_number(const Json& v) { return v.is_number(); }  // booleans are not numbers here

std::recursive_mutex& lock_() {
  static std::recursive_mutex m;
  return m;
}
Snapshot& merged_() {
  static Snapshot s;
  return s;
}
std::string& remote_version_() {
  static std::string v;
  return v;
}

std::mutex& reader_lock() {
  static std::mutex m;
  return m;
}
FeedReader& reader_() {
  static FeedReader r;
  return r;
}

// Two refreshes (the start-up one and the route) take turns, so they never interleave their
// writes of the cache file.
std::mutex& refresh_lock() {
  static std::mutex m;
  return m;
}

// The cache file as it is read and written: after a success exactly `fetched`, `url` and
// `catalog`; after a failure also `error`, with the last good `catalog` kept. A member of the wrong
// type reads as its default (a hand-edited `fetched` makes the next start ask the feed again).
struct CacheRecord {
  double fetched = 0;
  std::string url;
  std::optional<Json> catalog;
  std::optional<std::string> error;
};

const base::RecordSpec<CacheRecord>& cache_spec() {
  static const auto spec = base::RecordSpec<CacheRecord>("catalog cache")
                               .field("fetched", &CacheRecord::fetched)
                               .field("url", &CacheRecord::url)
                               .field("catalog", &CacheRecord::catalog, base::Rule().omit_null())
                               .field("error", &CacheRecord::error, base::Rule().omit_null())
                               .lenient()
                               .ignore_unknown();
  return spec;
}

std::optional<Json> read_json_object_file(const fs::path& path) {
  const auto bytes = base::read_file(path);
  if (!bytes) return std::nullopt;
  if (!base::valid_utf8(*bytes)) return std::nullopt;
  try {
    Json doc = base::json_parse(*bytes);
    if (!doc.is_object()) return std::nullopt;
    return doc;
  } catch (const base::Error&) {
    return std::nullopt;
  }
}

std::string version_text(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "";
  return base::json_text(v);
}

fs::path find_shipped() {
  if (const char* env = std::getenv("PRAMBLE_CATALOG_FILE"); env && *env) return env;
  return base::shipped_path(std::string(base::SHARE_DIR) + "/catalog.json");
}

// The provider's entry inside the snapshot, sharing its ownership: no copy is made, and the entry
// stays valid for as long as the caller holds it, whatever a refresh does meanwhile.
Entry entry_of(const Snapshot& snap, const std::string& pid) {
  static const Json none = Json::object();
  const Json& doc = *snap;
  if (doc.is_object()) {
    auto p = doc.find("providers");
    if (p != doc.end() && p->is_object()) {
      auto e = p->find(pid);
      if (e != p->end() && e->is_object()) return Entry(snap, &*e);
    }
  }
  return Entry(snap, &none);
}

bool non_empty_text(const Json& v) { return v.is_string() && !v.get_ref<const std::string&>().empty(); }

}  // namespace

fs::path shipped_file() { return find_shipped(); }

Json bundled() {
  const fs::path path = shipped_file();
  const std::string bytes = base::read_file_or_throw(path);
  return base::json_parse(bytes);
}

fs::path cache_file() { return stack::data_dir() / "catalog.json"; }

std::string host(std::string_view url) {
  const auto scheme_end = url.find("//");
  if (scheme_end == std::string_view::npos) return "";
  std::string_view rest = url.substr(scheme_end + 2);
  const auto stop = rest.find_first_of("/?#");
  std::string authority(rest.substr(0, stop));
  // Characters that NFKC folds into delimiters make an authority that readers disagree about.
  const std::string folded = base::nfkc(authority);
  for (char c : std::string_view("/?#@:")) {
    if (std::count(folded.begin(), folded.end(), c) != std::count(authority.begin(), authority.end(), c)) return "";
  }
  const auto at = authority.rfind('@');
  if (at != std::string::npos) authority.erase(0, at + 1);
  std::string h;
  const auto open = authority.find('[');
  const auto close = authority.find(']');
  if (open != std::string::npos || close != std::string::npos) {
    if (open == std::string::npos || close == std::string::npos || close < open) return "";
    h = authority.substr(open + 1, close - open - 1);
    std::string addr = h.substr(0, h.find('%'));
    in6_addr parsed{};
    if (inet_pton(AF_INET6, addr.c_str(), &parsed) != 1) return "";
  } else {
    h = authority.substr(0, authority.find(':'));
  }
  for (char& c : h) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return h;
}

bool host_ok(std::string_view h, const Json& allowed) {
  if (!allowed.is_array()) return false;
  for (const auto& a : allowed) {
    if (!a.is_string()) continue;
    const std::string& name = a.get_ref<const std::string&>();
    if (h == name) return true;
    if (h.size() > name.size() + 1 && h.substr(h.size() - name.size()) == name && h[h.size() - name.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

Json merge(const Json& base_doc, const Json& remote) {
  Json out = base_doc;
  if (!remote.is_object() || remote.empty()) return out;
  auto schema = remote.find("schema");
  if (schema == remote.end() || !schema->is_number() || *schema != SCHEMA) return out;
  auto providers = remote.find("providers");
  if (providers == remote.end() || !providers->is_object()) return out;
  if (!out.is_object()) out = Json::object();
  if (!out.contains("providers") || !out["providers"].is_object()) out["providers"] = Json::object();
  Json& result = out["providers"];
  for (auto it = providers->begin(); it != providers->end(); ++it) {
    const Json& given = it.value();
    if (!given.is_object()) continue;
    if (!result.contains(it.key()) || !result[it.key()].is_object()) result[it.key()] = Json::object();
    Json& entry = result[it.key()];
    const Json allowed = entry.contains("hosts") && entry["hosts"].is_array() ? entry["hosts"] : Json::array();
    for (const auto& [key, shape] : fields()) {
      auto v = given.find(key);
      if (v == given.end() || !has_shape(*v, shape)) continue;
      if (key == "hosts") continue;
      if (key == "endpoints") {
        if (!entry.contains("endpoints") || !entry["endpoints"].is_object()) entry["endpoints"] = Json::object();
        for (auto e = v->begin(); e != v->end(); ++e) {
          if (!e.value().is_string()) continue;
          const std::string& address = e.value().get_ref<const std::string&>();
          if (address.rfind("https://", 0) != 0) continue;
          if (!host_ok(host(address), allowed)) continue;
          entry["endpoints"][e.key()] = address;
        }
      } else if (key == "models" || key == "vision_models") {
        if (all_strings(*v)) entry[key] = *v;
      } else if (key == "aliases") {
        if (all_strings(*v)) entry[key] = *v;
      } else if (key == "rate") {
        if (v->size() == 2 && is_number((*v)[0]) && is_number((*v)[1]) && (*v)[0].get<double>() > 0 &&
            (*v)[1].get<double>() > 0) {
          entry[key] = *v;
        }
      } else if (key == "settings") {
        if (!entry.contains("settings") || !entry["settings"].is_object()) entry["settings"] = Json::object();
        for (auto s = v->begin(); s != v->end(); ++s) entry["settings"][s.key()] = s.value();
      } else {
        entry[key] = *v;  // default_model, status, price
      }
    }
  }
  auto version = remote.find("version");
  if (version != remote.end() && base::truthy(*version)) {
    out["version"] = *version;
  } else {
    out["version"] = base_doc.is_object() && base_doc.contains("version") ? base_doc["version"] : Json(nullptr);
  }
  return out;
}

Snapshot load(bool force) {
  std::lock_guard lock(lock_());
  if (merged_() && !force) return merged_();
  Json copy = nullptr;
  if (auto stored = read_json_object_file(cache_file())) {
    copy = base::read_record(cache_spec(), *stored).catalog.value_or(nullptr);
  }
  merged_() = std::make_shared<const Json>(merge(bundled(), copy));
  remote_version_() = copy.is_object() && copy.contains("version") ? version_text(copy["version"]) : "";
  return merged_();
}

void set_feed_reader(FeedReader reader) {
  std::lock_guard lock(reader_lock());
  reader_() = std::move(reader);
}

Json refresh(const std::optional<std::string>& url, double timeout) {
  std::lock_guard serial(refresh_lock());
  std::string address;
  if (url && !url->empty()) {
    address = *url;
  } else if (const char* env = std::getenv("PRAMBLE_CATALOG_URL"); env && *env) {
    address = env;
  } else {
    address = std::string(FEED_URL);
  }
  const fs::path file = cache_file();
  Json previous = read_json_object_file(file).value_or(Json::object());
  const auto version_now = [] {
    const Snapshot snap = load();
    return snap->is_object() && snap->contains("version") ? (*snap)["version"] : Json(nullptr);
  };

  const CacheRecord last = base::read_record(cache_spec(), previous);
  if (last.fetched > base::unix_now() - REFRESH_EVERY && last.url == address) {
    return Json{{"ok", true}, {"version", version_now()}, {"fresh", false}};
  }

  std::optional<Json> document;
  std::string error;
  try {
    FeedReader reader;
    {
      std::lock_guard lock(reader_lock());
      reader = reader_();
    }
    if (!reader) throw base::RuntimeError("The catalog feed can't be read in this program.");
    Json doc = reader(address, timeout, FEED_BYTES);
    auto schema = doc.is_object() ? doc.find("schema") : doc.end();
    auto providers = doc.is_object() ? doc.find("providers") : doc.end();
    if (!doc.is_object() || schema == doc.end() || !schema->is_number() || *schema != SCHEMA ||
        providers == doc.end() || !providers->is_object()) {
      throw base::ValueError("unexpected catalog format");
    }
    document = std::move(doc);
  } catch (const base::Error& e) {
    error = e.sentence();
  } catch (const std::exception&) {
    error = "The catalog feed could not be read.";
  }

  const fs::path tmp = fs::path(file).replace_extension(".tmp");
  if (!document) {
    error = base::cut_code_points(error, 200);
    // Every member of the previous file stays in its place (the last good catalog among them);
    // the attempt's own members replace theirs there, or follow when they were not there.
    CacheRecord failed = last;
    failed.fetched = base::unix_now();
    failed.url = address;
    failed.error = error;
    Json record = previous;
    base::write_record_over(cache_spec(), failed, record);
    base::write_atomic(file, base::json_text(record), tmp);
    return Json{{"ok", false}, {"error", error}, {"version", version_now()}};
  }
  CacheRecord fetched;
  fetched.fetched = base::unix_now();
  fetched.url = address;
  fetched.catalog = std::move(*document);
  base::write_atomic(file, base::json_text(base::write_record(cache_spec(), fetched)), tmp);
  const Snapshot snap = load(true);
  return Json{{"ok", true},
              {"version", snap->is_object() && snap->contains("version") ? (*snap)["version"] : Json(nullptr)},
              {"fresh", true}};
}

void refresh_in_background() {
  base::start_daemon("catalog-refresh", [] { refresh(); });
}

Entry provider(const std::string& pid) { return entry_of(load(), pid); }

std::vector<std::string> models(const std::string& pid) {
  const Entry held = provider(pid);
  const Json& e = *held;
  std::vector<std::string> out;
  auto m = e.find("models");
  if (m != e.end() && m->is_array()) {
    for (const auto& v : *m) {
      if (v.is_string()) out.push_back(v.get<std::string>());
    }
  }
  return out;
}

std::string default_model(const std::string& pid, const std::string& fallback) {
  const Entry held = provider(pid);
  const Json& e = *held;
  auto d = e.find("default_model");
  if (d != e.end() && non_empty_text(*d)) return d->get<std::string>();
  auto m = e.find("models");
  if (m != e.end() && m->is_array() && !m->empty()) {
    const Json& first = (*m)[0];
    return non_empty_text(first) ? first.get<std::string>() : fallback;
  }
  return fallback;
}

std::string resolve_model(const std::string& pid, const std::string& chosen) {
  if (chosen.empty()) return default_model(pid);
  const Entry held = provider(pid);
  const Json& e = *held;
  auto a = e.find("aliases");
  if (a == e.end() || !a->is_object()) return chosen;
  std::set<std::string> seen;
  std::string current = chosen;
  for (;;) {
    auto next = a->find(current);
    if (next == a->end() || !next->is_string() || seen.count(current)) return current;
    seen.insert(current);
    current = next->get<std::string>();
  }
}

std::optional<std::pair<long long, double>> rate(const std::string& pid) {
  const Entry held = provider(pid);
  const Json& e = *held;
  auto r = e.find("rate");
  if (r == e.end() || !r->is_array() || r->size() != 2) return std::nullopt;
  const Json& calls = (*r)[0];
  const Json& window = (*r)[1];
  if (!calls.is_number() || !window.is_number()) {
    throw base::ValueError("The catalog's call limit for " + pid + " is not a pair of numbers.");
  }
  // A count past any real limit (a downloaded 1e20) means no limit; it is clamped, not cast.
  constexpr double most_calls = 1e9;
  return std::make_pair(static_cast<long long>(std::clamp(calls.get<double>(), 0.0, most_calls)), window.get<double>());
}

std::string endpoint(const std::string& pid, const std::string& name, const std::string& fallback) {
  const Entry held = provider(pid);
  const Json& e = *held;
  auto p = e.find("endpoints");
  if (p != e.end() && p->is_object()) {
    auto v = p->find(name);
    if (v != p->end() && non_empty_text(*v)) return v->get<std::string>();
  }
  return fallback;
}

Json setting(const std::string& pid, const std::string& name, const Json& fallback) {
  const Entry held = provider(pid);
  const Json& e = *held;
  auto s = e.find("settings");
  if (s != e.end() && s->is_object()) {
    auto v = s->find(name);
    if (v != s->end()) return *v;
  }
  return fallback;
}

Json setting(const std::string& pid, const std::string& name) { return setting(pid, name, Json(nullptr)); }

Json price(const std::string& pid, const std::string& item) {
  const Entry held = provider(pid);
  const Json& e = *held;
  Json out = Json::object();
  auto p = e.find("price");
  if (p == e.end() || !p->is_object()) return out;
  auto entry = p->find(item);
  if (entry == p->end() || !entry->is_object()) return out;
  for (auto it = entry->begin(); it != entry->end(); ++it) {
    if (it.value().is_number() && it.value().get<double>() >= 0) out[it.key()] = it.value().get<double>();
  }
  return out;
}

std::optional<Json> status(const std::string& pid) {
  const Entry held = provider(pid);
  const Json& e = *held;
  auto s = e.find("status");
  if (s == e.end() || !s->is_object()) return std::nullopt;
  auto m = s->find("message");
  if (m == s->end() || m->is_null() || (m->is_string() && m->get_ref<const std::string&>().empty())) return std::nullopt;
  return *s;
}

Json info() {
  const Snapshot snap = load();
  std::lock_guard lock(lock_());
  return Json{{"version", snap->is_object() && snap->contains("version") ? (*snap)["version"] : Json(nullptr)},
              {"remote_version", remote_version_()}};
}

}  // namespace kestrio::core::catalog
