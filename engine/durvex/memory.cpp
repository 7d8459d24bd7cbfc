#include "durvex/memory.hpp"

#include <chrono>
#include <mutex>
#include <set>
#include <system_error>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <unordered_map>

#include "base/atomic_file.hpp"
#include "base/hashing.hpp"
#include "base/json_text.hpp"
#include "base/regex.hpp"
#include "base/text.hpp"
#include "base/timefmt.hpp"
#include "core/stack.hpp"

namespace kestrio::durvex::memory {

namespace fs = std::filesystem;
using base::Json;

namespace {

// The alias map as last read, with the identity of the file it came from.
struct AliasCache {
  std::string key;
  std::map<std::string, std::string> map;
};

std::mutex& cache_lock() {
  static std::mutex lock;
  return lock;
}
AliasCache& cache() {
  static AliasCache c;
  return c;
}

std::map<std::string, std::string> read_aliases(const fs::path& file) {
  std::map<std::string, std::string> out;
  const auto doc = base::read_json_file(file);
  if (!doc || !doc->is_object()) return out;
  for (const auto& [key, value] : doc->items()) {
    if (!value.is_string() || base::strip(value.get<std::string>()).empty()) continue;
    out[base::to_lower(key)] = value.get<std::string>();
  }
  return out;
}

}  // namespace

fs::path channels_dir() { return core::stack::data_dir() / "channels"; }

fs::path aliases_file() { return channels_dir() / "_renamed.json"; }

std::map<std::string, std::string> aliases() {
  const fs::path file = aliases_file();
  std::error_code ec;
  const auto size = fs::file_size(file, ec);
  if (ec) return {};
  const auto mtime = fs::last_write_time(file, ec);
  if (ec) return {};
  const std::string key = file.string() + "|" +
                          std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(mtime.time_since_epoch()).count()) +
                          "|" + std::to_string(size);
  {
    const std::lock_guard<std::mutex> hold(cache_lock());
    if (cache().key == key) return cache().map;
  }
  std::map<std::string, std::string> fresh = read_aliases(file);
  const std::lock_guard<std::mutex> hold(cache_lock());
  cache() = AliasCache{key, fresh};
  return fresh;
}

std::string resolve(const std::string& name) {
  std::string current = base::strip(name);
  if (current.empty()) current = DEFAULT;
  const auto map = aliases();
  std::set<std::string> seen;
  while (true) {
    const std::string lower = base::to_lower(current);
    const auto it = map.find(lower);
    if (it == map.end() || !seen.insert(lower).second) return current;
    current = it->second;
  }
}

std::string slug(const std::string& name) {
  static const base::Regex outside("[^a-z0-9]+");
  // A letter or digit that is not ASCII calls for the coded form.
  static const base::Regex wide("(?![\\x00-\\x7F])[\\p{L}\\p{N}]");
  const std::string current = resolve(name);
  const std::string lower = base::to_lower(current);
  std::string plain = outside.replace(lower, "-");
  const std::size_t first = plain.find_first_not_of('-');
  const std::size_t last = plain.find_last_not_of('-');
  plain = first == std::string::npos ? "" : plain.substr(first, last - first + 1).substr(0, 60);
  if (plain.empty()) plain = "my-channel";
  if (!wide.search(current)) return plain;
  // A channel whose memory file was made under the plain slug keeps it.
  try {
    const auto doc = base::read_json_file(channels_dir() / (plain + ".json"));
    if (doc && doc->is_object()) {
      const Json n = doc->value("name", Json(""));
      if (n.is_string() && base::to_lower(n.get<std::string>()) == lower) return plain;
    }
  } catch (const base::Error&) {
    // An unreadable file can't claim the name: the coded slug it is.
  }
  return plain.substr(0, 50) + "-" + base::sha1_hex(lower).substr(0, 8);
}

const std::vector<std::string>& STOP() {
  static const std::vector<std::string> words = {
      "a",    "an",   "and",   "as",    "at",  "be",    "been", "but",   "by",    "for",  "from",  "he",
      "her",  "here", "his",   "i",     "in",  "is",    "it",   "its",   "no",    "not",  "of",    "on",
      "or",   "our",  "she",   "so",    "than", "that", "the",  "their", "then",  "there", "these", "they",
      "this", "those", "to",   "was",   "we",  "were",  "what", "which", "who",   "with", "you",   "your"};
  return words;
}

namespace {

// Every writer of a channel record holds it for its whole read, change and write.
std::recursive_mutex& record_lock() {
  static std::recursive_mutex lock;
  return lock;
}

fs::path record_file(const std::string& channel) {
  const fs::path dir = channels_dir();
  fs::create_directories(dir);
  return dir / (slug(channel) + ".json");
}

void save(const std::string& channel, const Json& data) {
  const fs::path file = record_file(channel);
  base::JsonStyle style;
  style.indent = 1;
  fs::path tmp = file;
  tmp.replace_extension(".tmp");
  base::write_atomic(file, base::json_text(data, style), tmp);
}

// A text member of an entry, "" when it is absent or not text.
std::string text_of(const Json& entry, const char* key) {
  const auto it = entry.find(key);
  return it != entry.end() && it->is_string() ? it->get<std::string>() : "";
}

}  // namespace

Json load(const std::string& channel) {
  if (auto doc = base::read_json_file(record_file(channel))) return std::move(*doc);
  return Json{{"name", channel.empty() ? std::string(DEFAULT) : channel}, {"videos", Json::array()}};
}

void record_script(const std::string& channel, const std::string& project, const std::string& topic,
                   const std::string& title, const std::string& angle, const std::vector<std::string>& narration) {
  const std::lock_guard<std::recursive_mutex> hold(record_lock());
  Json data = load(channel);
  const Json& videos = data.at("videos");
  Json assets = Json::array();
  for (const Json& v : videos) {
    if (v.at("project") == project) {
      assets = v.value("assets", Json::array());
      break;
    }
  }
  const std::string opening = narration.empty() ? "" : narration.front();
  const std::string closing = narration.empty() ? "" : narration.back();
  std::vector<std::string> first_two(narration.begin(), narration.begin() + std::min<std::ptrdiff_t>(2, std::ssize(narration)));
  Json entry = {{"project", project},
                {"topic", topic},
                {"title", title},
                {"angle", angle},
                {"hook", base::cut_code_points(base::join(first_two, " "), 400)},
                {"opening", base::cut_code_points(opening, 300)},
                {"closing", base::cut_code_points(closing, 300)},
                {"text", base::cut_code_points(base::join(narration, "\n"), 20000)},
                {"assets", assets},
                {"at", base::unix_now()}};
  Json kept = Json::array();
  for (const Json& v : videos) {
    if (v.at("project") != project) kept.push_back(v);
  }
  kept.push_back(std::move(entry));
  if (kept.size() > KEEP) kept.erase(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(kept.size() - KEEP));
  data["videos"] = std::move(kept);
  save(channel, data);
}

void record_assets(const std::string& channel, const std::string& project, const std::vector<std::string>& keys) {
  const std::lock_guard<std::recursive_mutex> hold(record_lock());
  Json data = load(channel);
  Json& videos = data["videos"];
  if (!videos.is_array()) videos = Json::array();
  Json* entry = nullptr;
  for (Json& v : videos) {
    if (v.is_object() && v.value("project", Json()) == project) {
      entry = &v;
      break;
    }
  }
  if (!entry) {
    // A build before any script was written for the project still leaves its footage on record.
    videos.push_back(Json{{"project", project}, {"topic", ""}, {"title", ""}, {"angle", ""}, {"hook", ""},
                          {"opening", ""}, {"closing", ""}, {"text", ""}, {"assets", Json::array()},
                          {"at", base::unix_now()}});
    entry = &videos.back();
  }
  const std::set<std::string> distinct(keys.begin(), keys.end());
  (*entry)["assets"] = Json(std::vector<std::string>(distinct.begin(), distinct.end()));
  save(channel, data);
}

namespace {

// The channel's last `recent` video entries other than `exclude_project`'s, in stored order; the
// entries are not tested for content before the cut.
std::vector<Json> recent_window(const std::string& channel, const std::optional<std::string>& exclude_project,
                                std::size_t recent) {
  const Json data = load(channel);
  std::vector<Json> window;
  for (const Json& v : data.at("videos")) {
    if (exclude_project && v.at("project") == *exclude_project) continue;
    window.push_back(v);
  }
  if (window.size() > recent) window.erase(window.begin(), window.end() - static_cast<std::ptrdiff_t>(recent));
  return window;
}

}  // namespace

Json avoid(const std::string& channel, const std::optional<std::string>& exclude_project, std::size_t recent) {
  const std::vector<Json> window = recent_window(channel, exclude_project, recent);
  Json angles = Json::array();
  std::vector<std::string> hooks, closings, texts;
  for (const Json& v : window) {
    if (const std::string a = text_of(v, "angle"); !a.empty()) angles.push_back(v.at("topic").get<std::string>() + ": " + a);
    if (const std::string h = text_of(v, "hook"); !h.empty()) hooks.push_back(h);
    if (const std::string c = text_of(v, "closing"); !c.empty()) closings.push_back(c);
    if (const std::string t = text_of(v, "text"); !t.empty()) texts.push_back(t);
  }
  const auto last = [](std::vector<std::string> items, std::size_t n) {
    if (items.size() > n) items.erase(items.begin(), items.end() - static_cast<std::ptrdiff_t>(n));
    return Json(items);
  };
  return Json{{"angles", angles}, {"hooks", last(hooks, 15)}, {"closings", last(closings, 10)}, {"phrases", overused_phrases(texts)}};
}

std::map<std::string, long long> footage_history(const std::string& channel,
                                                 const std::optional<std::string>& exclude_project, std::size_t recent) {
  std::map<std::string, long long> counts;
  for (const Json& v : recent_window(channel, exclude_project, recent)) {
    std::set<std::string> keys;
    for (const Json& asset : v.value("assets", Json::array())) {
      const std::string a = asset.get<std::string>();
      keys.insert(base::to_lower(a.substr(0, a.find('@'))));
    }
    for (const std::string& k : keys) ++counts[k];
  }
  return counts;
}

std::vector<std::string> overused_phrases(const std::vector<std::string>& texts, int min_videos, int n_lo, int n_hi,
                                          std::size_t limit) {
  static const base::Regex word("[a-z']+");
  const std::set<std::string> stop(STOP().begin(), STOP().end());
  std::vector<std::pair<std::string, int>> counted;  // in the order first counted
  std::unordered_map<std::string, std::size_t> at;
  for (const std::string& text : texts) {
    std::vector<std::string> words;
    for (const base::Match& m : word.find_all(base::to_lower(text))) words.push_back(m.str());
    std::set<std::string> here;
    for (int n = n_lo; n <= n_hi; ++n) {
      for (std::size_t i = 0; i + static_cast<std::size_t>(n) <= words.size(); ++i) {
        const std::vector<std::string> run(words.begin() + static_cast<std::ptrdiff_t>(i),
                                           words.begin() + static_cast<std::ptrdiff_t>(i) + n);
        const auto own = std::count_if(run.begin(), run.end(), [&](const std::string& w) { return !stop.count(w); });
        if (own < 2) continue;
        const std::string phrase = base::join(run, " ");
        if (!here.insert(phrase).second) continue;
        const auto [it, fresh] = at.emplace(phrase, counted.size());
        if (fresh) counted.emplace_back(phrase, 0);
        ++counted[it->second].second;
      }
    }
  }
  std::stable_sort(counted.begin(), counted.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  std::vector<std::string> taken;
  for (const auto& [phrase, n] : counted) {
    if (n < min_videos || taken.size() == limit) break;
    const bool inside = std::any_of(taken.begin(), taken.end(), [&](const std::string& t) { return t.find(phrase) != std::string::npos; });
    if (!inside) taken.push_back(phrase);
  }
  return taken;
}

std::string as_prompt(const Json& av) {
  const auto list = [&](const char* key) {
    std::vector<std::string> out;
    for (const Json& item : av.value(key, Json::array())) out.push_back(item.get<std::string>());
    return out;
  };
  std::vector<std::string> sections;
  const auto section = [&](const std::string& head, const std::vector<std::string>& items) {
    if (items.empty()) return;
    std::string s = head;
    for (const std::string& item : items) s += "\n- " + item;
    sections.push_back(s);
  };
  std::vector<std::string> angles = list("angles");
  if (angles.size() > 20) angles.erase(angles.begin(), angles.end() - 20);
  section("Angles this channel has already covered (find a different one):", angles);
  section("Hooks already used on this channel (do not open the same way, same structure or same rhetorical move):",
          list("hooks"));
  section("Endings already used (end differently):", list("closings"));
  if (const auto phrases = list("phrases"); !phrases.empty()) {
    sections.push_back("Phrases this channel overuses (don't use them): " + base::join(phrases, "; "));
  }
  return base::join(sections, "\n\n");
}

}  // namespace kestrio::durvex::memory
