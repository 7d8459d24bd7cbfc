#include "core/stack.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>

#include "base/atomic_file.hpp"
#include "base/paths.hpp"
#include "base/record.hpp"
#include "base/text.hpp"
#include "core/keystore.hpp"
#include "platform/folders.hpp"

namespace kestrio::core::stack {
namespace {

// A stack entry: the shape every entry must have when a whole document is handed in, and how a
// new entry is written.
struct EntryShape {
  std::string id;
  bool enabled = true;
  Json config = Json::object();
};

// An automatic-AI setting, as stored under ai_auto. Stored settings come from the settings screen
// and older files, so values are read loosely and kept in bounds (see the record's rule): any value
// that counts as true switches filling on, and a whole number (also as text, or a fraction cut
// off) is brought into 0..50 rather than refused, so a setting saved out of range keeps meaning
// "as many as allowed".
struct AutoSetting {
  Json auto_fill = false;
  Json max_per_video = 5;
};

std::optional<long long> whole_number(const Json& v);

// stacks.json's top level. The profiles and the automatic-AI settings are kept as they are stored:
// the upgrades on load check them and call a file whose profiles or settings are no objects
// damaged, rather than dropping the customer's choices. Members that only ever hold lists fall
// back to none when they hold something else, and members of other releases are kept.
struct Document {
  std::optional<std::string> active;  // the active profile's name; a file may lack it
  std::optional<Json> profiles;       // profile name -> slot -> entry, null or list of entries
  Json joined_on = Json::array();     // the JOIN_ON sources already switched on once
  std::optional<Json> ai_auto;        // profile name -> AI slot -> automatic-AI setting
  std::optional<Json> web_search_set;  // profiles whose AI web search was switched on once
  Json extra = Json::object();
};

}  // namespace
}  // namespace kestrio::core::stack

template <>
const kestrio::base::RecordSpec<kestrio::core::stack::EntryShape>&
kestrio::base::record_spec<kestrio::core::stack::EntryShape>() {
  using kestrio::core::stack::EntryShape;
  static const auto spec = RecordSpec<EntryShape>("stack entry")
                               .field("id", &EntryShape::id, Rule().required().min_len(1))
                               .field("enabled", &EntryShape::enabled)
                               .field("config", &EntryShape::config, Rule().object())
                               .ignore_unknown();
  return spec;
}

template <>
const kestrio::base::RecordSpec<kestrio::core::stack::Document>&
kestrio::base::record_spec<kestrio::core::stack::Document>() {
  using kestrio::core::stack::Document;
  static const auto spec = RecordSpec<Document>("stack document")
                               .field("active", &Document::active, Rule().omit_null())
                               .field("profiles", &Document::profiles, Rule().omit_null())
                               .field("joined_on", &Document::joined_on, Rule().array())
                               .field("ai_auto", &Document::ai_auto, Rule().omit_null())
                               .field("web_search_set", &Document::web_search_set, Rule().array().omit_null())
                               .lenient()
                               .keep_unknown(&Document::extra);
  return spec;
}

template <>
const kestrio::base::RecordSpec<kestrio::core::stack::AutoSetting>&
kestrio::base::record_spec<kestrio::core::stack::AutoSetting>() {
  using kestrio::core::stack::AutoSetting;
  static const auto spec =
      RecordSpec<AutoSetting>("automatic AI setting")
          .field("auto_fill", &AutoSetting::auto_fill)
          .field("max_per_video", &AutoSetting::max_per_video)
          .rule([](AutoSetting& s) -> std::optional<std::string> {
            s.auto_fill = truthy(s.auto_fill);
            const auto n = kestrio::core::stack::whole_number(s.max_per_video);
            s.max_per_video = n ? std::clamp<long long>(*n, 0, 50) : 5;
            return std::nullopt;
          })
          .ignore_unknown();
  return spec;
}

namespace kestrio::core::stack {

namespace fs = std::filesystem;

namespace {

bool entry_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

std::recursive_mutex& stack_lock() {
  static std::recursive_mutex m;
  return m;
}

std::mutex& source_mutex() {
  static std::mutex m;
  return m;
}

std::shared_ptr<const ProviderSource>& source_slot() {
  static std::shared_ptr<const ProviderSource> s;
  return s;
}

// obj[key], or KeyError naming the key when obj is no object or lacks it.
Json& need(Json& obj, const std::string& key) {
  if (!obj.is_object() || !obj.contains(key)) throw base::KeyError(key);
  return obj[key];
}

const Json& need(const Json& obj, const std::string& key) {
  if (!obj.is_object() || !obj.contains(key)) throw base::KeyError(key);
  return obj[key];
}

std::string text_of(const Json& v) { return v.is_string() ? v.get<std::string>() : std::string(); }

Json& active_profile(Json& data) {
  const Json& active = need(data, "active");
  return need(need(data, "profiles"), text_of(active));
}

bool is_ai_slot(std::string_view slot) { return slot == "ai_image" || slot == "ai_video"; }

bool is_masked_placeholder(const Json& v) { return v.is_object() && v.contains("masked"); }

// Whether an entry counts as switched on: a missing `enabled` does.
bool enabled_of(const Json& entry) { return !entry.contains("enabled") || base::truthy(entry["enabled"]); }

Json copy_of(const Json& v) { return base::json_parse(base::json_text(v)); }

std::vector<std::string> secret_keys_in(const Providers& p, const std::string& pid) {
  std::vector<std::string> out;
  if (const ProviderFacts* f = p.find(pid)) {
    for (const FieldFacts& field : f->fields) {
      if (field.type == "secret") out.push_back(field.key);
    }
  }
  return out;
}

bool in_family(const Providers& p, const std::string& pid) {
  for (const auto& fam : p.key_families) {
    if (std::find(fam.begin(), fam.end(), pid) != fam.end()) return true;
  }
  return false;
}

bool needs_key_in(const Providers& p, const std::string& pid) {
  const ProviderFacts* f = p.find(pid);
  if (!f) return false;
  for (const FieldFacts& field : f->fields) {
    if (field.type == "secret" && field.required) return true;
  }
  return in_family(p, pid);
}

// A new entry with no settings of its own.
Json new_entry(const std::string& pid, bool enabled) { return base::write_record(EntryShape{pid, enabled, Json::object()}); }

Json slot_entry_in(const Providers& p, const std::string& pid, bool multi) {
  return new_entry(pid, !(multi && needs_key_in(p, pid)));
}

Json kokoro_entry() { return new_entry("kokoro", true); }

bool offered(const ProviderFacts& f) { return !f.offered || f.offered(); }

Json starter_in(const Providers& p, const std::string& name) {
  const Json& table = starters();
  if (!table.contains(name)) throw base::KeyError(name);
  const Json& chosen = table[name];
  Json profile = Json::object();
  for (const SlotFacts& slot : p.slots) {
    const Json value = chosen.contains(slot.id) ? chosen[slot.id] : Json(nullptr);
    if (slot.multi) {
      Json list = Json::array();
      if (value.is_array()) {
        for (const Json& id : value) {
          if (p.find(id.get<std::string>())) list.push_back(slot_entry_in(p, id.get<std::string>(), true));
        }
      }
      profile[slot.id] = std::move(list);
    } else {
      // As in lists, a starter's provider that this build doesn't register is left out: the stack
      // never names a provider that the settings screen can't send back.
      profile[slot.id] = value.is_string() && p.find(value.get<std::string>())
                             ? slot_entry_in(p, value.get<std::string>(), false)
                             : Json(nullptr);
    }
  }
  const ProviderFacts* kokoro = p.find("kokoro");
  profile[std::string(VOICE_BACKUP)] = kokoro && offered(*kokoro) ? kokoro_entry() : Json(nullptr);
  return profile;
}

Json default_document(const Providers& p) {
  Json doc = Json::object();
  doc["active"] = "Default";
  doc["profiles"] = Json::object();
  doc["profiles"]["Default"] = starter_in(p, "free");
  return doc;
}

Json resolved_config_in(const Providers& p, const Json& entry) {
  const Json& id_value = need(entry, "id");
  const std::string id = text_of(id_value);
  const ProviderFacts* f = p.find(id);
  if (!f) throw base::KeyError(id);
  Json out = Json::object();
  for (const FieldFacts& field : f->fields) {
    if (!field.default_value.is_null()) out[field.key] = field.default_value;
  }
  if (entry.contains("config") && entry["config"].is_object()) {
    for (const auto& [k, v] : entry["config"].items()) out[k] = v;
  }
  for (const std::string& k : secret_keys_in(p, id)) out[k] = keystore::get(id, k);
  return out;
}

Json resolved_entry(const Providers& p, const Json& entry) {
  Json out = entry;
  out["config"] = resolved_config_in(p, entry);
  return out;
}

void strip_secrets_in(const Providers& p, Json& entry) {
  if (!entry.is_object() || !entry.contains("config")) return;
  const std::string id = text_of(need(entry, "id"));
  Json& config = entry["config"];
  if (!config.is_object()) return;
  for (const std::string& k : secret_keys_in(p, id)) {
    if (!config.contains(k)) continue;
    const Json value = config[k];
    config.erase(k);
    // Only a pasted text is a key; a masked placeholder or any other value never replaces one.
    if (value.is_string() && !value.get<std::string>().empty()) keystore::put(id, k, value.get<std::string>());
  }
}

// A whole number from a loosely typed value, as the automatic-AI cleaning reads it.
std::optional<long long> whole_number(const Json& v) {
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_number_unsigned()) {
    const auto u = v.get<unsigned long long>();
    return u > static_cast<unsigned long long>(std::numeric_limits<long long>::max())
               ? std::numeric_limits<long long>::max()
               : static_cast<long long>(u);
  }
  if (v.is_number_integer()) return v.get<long long>();
  if (v.is_number_float()) {
    const double d = v.get<double>();
    if (!std::isfinite(d)) return std::nullopt;
    const double t = std::trunc(d);
    if (t >= 9.0e18) return std::numeric_limits<long long>::max();
    if (t <= -9.0e18) return std::numeric_limits<long long>::min();
    return static_cast<long long>(t);
  }
  if (v.is_string()) {
    const std::string s = base::strip(v.get<std::string>());
    std::size_t i = 0;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    if (i == s.size()) return std::nullopt;
    long long n = 0;
    for (; i < s.size(); ++i) {
      if (s[i] < '0' || s[i] > '9') return std::nullopt;
      if (n < 1000000000000000LL) n = n * 10 + (s[i] - '0');  // anything this large clamps anyway
    }
    return negative ? -n : n;
  }
  return std::nullopt;
}

// The position of `id` in the free starter's list for `slot`, or the list's length.
std::size_t starter_rank(const std::string& slot, const std::string& id) {
  const Json& free = starters()["free"];
  if (!free.contains(slot) || !free[slot].is_array()) return 0;
  const Json& list = free[slot];
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (list[i] == id) return i;
  }
  return list.size();
}

Json& with_new_sources_in(const Providers& p, Json& data) {
  if (!data.is_object()) throw base::RuntimeError("The provider settings file stacks.json is damaged.");
  std::vector<const ProviderFacts*> live;
  std::set<std::string> live_ids;
  for (const ProviderFacts& f : p.providers) {
    if (offered(f)) {
      live.push_back(&f);
      live_ids.insert(f.id);
    }
  }
  const auto is_live = [&](const Json& entry) {
    return entry.is_object() && entry.contains("id") && entry["id"].is_string() &&
           live_ids.count(entry["id"].get<std::string>()) > 0;
  };
  std::set<std::string> joined;
  if (data.contains("joined_on") && data["joined_on"].is_array()) {
    for (const Json& id : data["joined_on"]) {
      if (id.is_string()) joined.insert(id.get<std::string>());
    }
  }
  if (data.contains("profiles") && !data["profiles"].is_null()) {
    Json& profiles = data["profiles"];
    if (!profiles.is_object()) throw base::RuntimeError("The provider settings file stacks.json is damaged.");
    for (auto& [name, prof] : profiles.items()) {
      if (!prof.is_object()) throw base::RuntimeError("The provider settings file stacks.json is damaged.");
      for (const SlotFacts& slot : p.slots) {
        const bool present = prof.contains(slot.id);
        const Json v = present ? prof[slot.id] : Json(nullptr);
        if (slot.multi && v.is_object()) {
          Json list = Json::array();
          if (is_live(v)) list.push_back(v);
          prof[slot.id] = std::move(list);
        } else if (slot.multi && v.is_null() && is_ai_slot(slot.id)) {
          prof[slot.id] = Json::array();
        }
        if (!prof.contains(slot.id)) continue;
        Json& now = prof[slot.id];
        if (slot.multi && now.is_array()) {
          Json kept = Json::array();
          for (const Json& e : now) {
            if (is_live(e)) kept.push_back(e);
          }
          now = std::move(kept);
        } else if (now.is_object() && !is_live(now)) {
          now = nullptr;
        }
      }
      const std::string backup(VOICE_BACKUP);
      if (!prof.contains(backup)) {
        prof[backup] = live_ids.count("kokoro") ? kokoro_entry() : Json(nullptr);
      } else if (prof[backup].is_object() && !is_live(prof[backup])) {
        prof[backup] = nullptr;
      }
      for (const SlotFacts& slot : p.slots) {
        if (!slot.multi || !prof.contains(slot.id) || !prof[slot.id].is_array()) continue;
        Json& list = prof[slot.id];
        std::set<std::string> have;
        for (const Json& e : list) {
          if (e.is_object() && e.contains("id") && e["id"].is_string()) have.insert(e["id"].get<std::string>());
        }
        std::vector<std::string> fresh;
        for (const ProviderFacts* f : live) {
          if (f->slot == slot.id && !have.count(f->id)) fresh.push_back(f->id);
        }
        std::stable_sort(fresh.begin(), fresh.end(), [&](const std::string& a, const std::string& b) {
          return starter_rank(slot.id, a) < starter_rank(slot.id, b);
        });
        for (const std::string& id : fresh) {
          const bool join = std::find(JOIN_ON.begin(), JOIN_ON.end(), id) != JOIN_ON.end() && !joined.count(id) &&
                            !needs_key_in(p, id);
          list.push_back(new_entry(id, join));
        }
      }
    }
  }
  std::set<std::string> record = joined;
  for (const std::string& id : JOIN_ON) {
    if (live_ids.count(id)) record.insert(id);
  }
  Json joined_on = Json::array();
  for (const std::string& id : record) joined_on.push_back(id);  // std::set keeps them sorted
  data["joined_on"] = std::move(joined_on);
  move_ai_auto(data);
  return data;
}

// Reads the document's top level through its declaration and writes it back in place: a list
// member holding something else is dropped, and every member keeps its place in the file.
void settle(Json& data) {
  if (!data.is_object()) return;
  const Document doc = base::read_record<Document>(data);
  base::write_record_over(base::record_spec<Document>(), doc, data);
}

Json load_in(const Providers& p) {
  const auto text = base::read_file(file());
  if (!text) return default_document(p);
  Json data = base::json_parse(*text, /*refuse_bom=*/true);
  settle(data);
  return with_new_sources_in(p, data);
}

void save_in(const Providers& p, Json& data) {
  settle(data);
  for (auto& [name, prof] : need(data, "profiles").items()) {
    (void)name;
    for (Json* e : entries(prof)) strip_secrets_in(p, *e);
  }
  base::JsonStyle style;
  style.indent = 2;
  style.ascii = true;
  const std::string text = base::json_text(data, style);
  std::lock_guard<std::recursive_mutex> hold(stack_lock());
  const fs::path target = file();
  base::write_atomic(target, text, target.parent_path() / "stacks.tmp");
}

Json update_in(const Providers& p, const std::function<void(Json&)>& fn) {
  std::lock_guard<std::recursive_mutex> hold(stack_lock());
  Json data = load_in(p);
  fn(data);
  save_in(p, data);
  return data;
}

// The refusal of a slot value of the wrong shape.
std::string shape_message(const std::string& slot, bool multi) {
  return slot + " takes " + (multi ? "a list of providers" : "one provider or none");
}

// Checks one entry of a whole document handed in; `kind` is the slot its provider must fill.
void check_entry(const Providers& p, const Json& entry, const std::string& kind, const std::string& path) {
  const EntryShape shape = base::read_record<EntryShape>(entry, path);
  const ProviderFacts* f = p.find(shape.id);
  if (!f || f->slot != kind) throw base::ValueError(shape.id + " is not a " + kind + " provider");
}

void check_document(const Providers& p, const Json& data) {
  if (!data.is_object()) throw base::ValueError("The provider stack must be an object.");
  const auto& fields = base::record_spec<Document>().info().fields;
  for (const auto& [k, v] : data.items()) {
    (void)v;
    const bool known = std::any_of(fields.begin(), fields.end(), [&](const auto& f) { return f.key == k; });
    if (!known) throw base::ValueError("The provider stack has an unknown part: " + k + ".");
  }
  const Json& profiles = need(data, "profiles");
  if (!profiles.is_object() || profiles.empty()) throw base::ValueError("The provider stack needs at least one profile.");
  const Json& active = need(data, "active");
  if (!active.is_string() || !profiles.contains(active.get<std::string>())) {
    throw base::ValueError("No profile named " + (active.is_string() ? active.get<std::string>() : active.dump()));
  }
  for (const auto& [name, prof] : profiles.items()) {
    if (!prof.is_object()) throw base::ValueError("Profile " + name + " must be an object.");
    for (const auto& [key, value] : prof.items()) {
      std::string kind = key;
      if (key == BACKUP) kind = "llm";
      if (key == VOICE_BACKUP) kind = "voiceover";
      const SlotFacts* slot = p.slot(kind);
      if (!slot) throw base::ValueError("Unknown slot " + key);
      const bool multi = key == BACKUP || slot->multi;
      const std::string path = "profiles." + name + "." + key;
      if (multi) {
        // A list slot holding nothing is stored as null by hand-written and older files, and
        // served as it is stored.
        if (value.is_null()) continue;
        if (!value.is_array()) throw base::ValueError(shape_message(key, true));
        for (std::size_t i = 0; i < value.size(); ++i) {
          check_entry(p, value[i], kind, path + "[" + std::to_string(i) + "]");
        }
      } else if (!value.is_null()) {
        if (!value.is_object()) throw base::ValueError(shape_message(key, false));
        check_entry(p, value, kind, path);
      }
    }
  }
  const auto list_of_text = [&](const char* key) {
    if (!data.contains(key)) return;
    const Json& v = data[key];
    bool ok = v.is_array();
    if (ok) {
      for (const Json& item : v) ok = ok && item.is_string();
    }
    if (!ok) throw base::ValueError(std::string(key) + " must be a list of names.");
  };
  list_of_text("joined_on");
  list_of_text("web_search_set");
  if (data.contains("ai_auto")) {
    const Json& ai = data["ai_auto"];
    bool ok = ai.is_object();
    if (ok) {
      for (const auto& [name, rec] : ai.items()) {
        (void)name;
        ok = ok && rec.is_object();
      }
    }
    if (!ok) throw base::ValueError("ai_auto must map each profile to its settings.");
  }
}

void drop_placeholders(Json& entry) {
  if (!entry.is_object() || !entry.contains("config") || !entry["config"].is_object()) return;
  Json& config = entry["config"];
  std::vector<std::string> gone;
  for (const auto& [k, v] : config.items()) {
    if (is_masked_placeholder(v)) gone.push_back(k);
  }
  for (const std::string& k : gone) config.erase(k);
}

}  // namespace

// ---- Data folder ------------------------------------------------------------------------------

fs::path named(const fs::path& parent, std::string_view new_name, std::string_view old_name) {
  fs::path fresh = parent / new_name;
  fs::path old = parent / old_name;
  if (entry_exists(old) && !entry_exists(fresh)) return old;
  return fresh;
}

fs::path data_dir() {
  fs::path dir;
  if (const char* env = std::getenv("PRAMBLE_DATA"); env && *env) {
    dir = env;
  } else {
    dir = named(platform::data_home());
  }
  // create_directories also reports a plain file standing where the folder should be.
  fs::create_directories(dir);
  return dir;
}

// ---- Provider source --------------------------------------------------------------------------

const SlotFacts* Providers::slot(std::string_view id) const {
  for (const SlotFacts& s : slots) {
    if (s.id == id) return &s;
  }
  return nullptr;
}

const ProviderFacts* Providers::find(std::string_view id) const {
  for (const ProviderFacts& f : providers) {
    if (f.id == id) return &f;
  }
  return nullptr;
}

void set_provider_source(ProviderSource source) {
  auto fresh = std::make_shared<const ProviderSource>(std::move(source));
  std::lock_guard<std::mutex> hold(source_mutex());
  source_slot() = std::move(fresh);
}

Providers providers() {
  std::shared_ptr<const ProviderSource> source;
  {
    std::lock_guard<std::mutex> hold(source_mutex());
    source = source_slot();
  }
  if (!source || !*source) throw base::RuntimeError("The provider framework is not loaded.");
  return (*source)();
}

// ---- Tables -----------------------------------------------------------------------------------

const std::vector<std::string> FOOTAGE = {
    "my_media", "wikimedia", "smithsonian", "loc",    "internet_archive", "nasa",     "pixabay",
    "pexels",   "unsplash",  "europeana",   "dvids",  "nara",             "openverse", "met",
    "artic",    "wellcome",  "flickr",      "nasa_svs", "inaturalist",    "cleveland", "coverr"};
const std::vector<std::string> JOIN_ON = {"met", "artic", "wellcome", "nasa_svs", "inaturalist", "cleveland"};
const std::vector<std::string> AI_AUTO_SLOTS = {"ai_image", "ai_video"};
const std::vector<std::string> AI_AUTO_KEYS = {"auto_fill", "max_per_video"};
const std::vector<std::pair<std::string, std::string>> AI_SEARCH = {{"claude_search", "claude"},
                                                                    {"openai_search", "openai"}};
const std::set<std::string> WEB_SEARCH = {"tavily", "perplexity", "claude_search", "openai_search"};

const Json& starters() {
  static const Json table = [] {
    const Json research = Json::array({"wikipedia", "web_fetch", "claude_search", "openai_search", "tavily", "perplexity"});
    Json footage = Json::array();
    for (const std::string& id : FOOTAGE) footage.push_back(id);
    Json t = Json::object();
    for (const char* name : {"free", "recommended"}) {
      Json s = Json::object();
      s["llm"] = std::string(name) == "free" ? "ollama" : "claude";
      s["research"] = research;
      s["voiceover"] = "gemini_tts";
      s["transcription"] = "whisper_cpp";
      s["stock_footage"] = footage;
      s["ai_image"] = Json::array();
      s["ai_video"] = Json::array();
      s["music"] = Json::array();
      t[name] = std::move(s);
    }
    return t;
  }();
  return table;
}

// ---- Starter setups ---------------------------------------------------------------------------

bool needs_key(const std::string& pid) { return needs_key_in(providers(), pid); }

Json slot_entry(const std::string& pid, bool multi) { return slot_entry_in(providers(), pid, multi); }

Json starter(const std::string& name) { return starter_in(providers(), name); }

// ---- Secrets ----------------------------------------------------------------------------------

std::vector<Json*> entries(Json& profile) {
  std::vector<Json*> out;
  if (!profile.is_object()) return out;
  for (auto& [key, value] : profile.items()) {
    (void)key;
    if (value.is_array()) {
      for (Json& item : value) out.push_back(&item);
    } else if (base::truthy(value)) {
      out.push_back(&value);
    }
  }
  return out;
}

std::vector<std::string> secret_keys(const std::string& pid) { return secret_keys_in(providers(), pid); }

void strip_secrets(Json& entry) { strip_secrets_in(providers(), entry); }

std::vector<std::string> key_family(const std::string& pid, const std::string& field) {
  std::vector<std::string> out{pid};
  if (field != "api_key") return out;
  for (const auto& fam : providers().key_families) {
    if (std::find(fam.begin(), fam.end(), pid) == fam.end()) continue;
    for (const std::string& id : fam) {
      if (std::find(out.begin(), out.end(), id) == out.end()) out.push_back(id);
    }
    break;
  }
  return out;
}

std::vector<std::string> forget_key(const std::string& pid, const std::string& field) {
  const Providers p = providers();
  const auto keys = secret_keys_in(p, pid);
  if (!p.find(pid) || std::find(keys.begin(), keys.end(), field) == keys.end()) {
    throw base::ValueError("That service has no saved key to remove.");
  }
  const std::vector<std::string> ids = key_family(pid, field);
  bool all_gone = true;
  for (const std::string& id : ids) all_gone = keystore::remove(id, field) && all_gone;
  // The key no longer reads back either way, but one entry is still in the keychain: saying it
  // was forgotten would be untrue.
  if (!all_gone) throw base::ValueError("The keychain kept the key. Unlock the keychain, then try again.");
  return ids;
}

// ---- Upgrades ---------------------------------------------------------------------------------

Json& with_new_sources(Json& data) { return with_new_sources_in(providers(), data); }

void move_ai_auto(Json& data) {
  if (!data.contains("ai_auto") || data["ai_auto"].is_null()) data["ai_auto"] = Json::object();
  Json& ai = data["ai_auto"];
  if (!ai.is_object()) throw base::RuntimeError("The provider settings file stacks.json is damaged.");
  if (!data.contains("profiles") || !data["profiles"].is_object()) return;
  for (auto& [name, prof] : data["profiles"].items()) {
    if (!ai.contains(name)) ai[name] = Json::object();
    Json& rec = ai[name];
    if (!rec.is_object()) throw base::RuntimeError("The provider settings file stacks.json is damaged.");
    for (const std::string& slot : AI_AUTO_SLOTS) {
      std::vector<Json*> list;
      if (prof.is_object() && prof.contains(slot) && prof[slot].is_array()) {
        for (Json& e : prof[slot]) {
          if (e.is_object()) list.push_back(&e);
        }
      }
      if (!rec.contains(slot)) {
        const Json* chosen = nullptr;
        for (const Json* e : list) {
          if (enabled_of(*e)) {
            chosen = e;
            break;
          }
        }
        if (!chosen && !list.empty()) chosen = list.front();
        Json old = Json::object();
        if (chosen && chosen->contains("config") && (*chosen)["config"].is_object()) {
          for (const std::string& k : AI_AUTO_KEYS) {
            if ((*chosen)["config"].contains(k)) old[k] = (*chosen)["config"][k];
          }
        }
        rec[slot] = clean_auto(old);
      }
      for (Json* e : list) {
        if (e->contains("config") && (*e)["config"].is_object()) {
          for (const std::string& k : AI_AUTO_KEYS) (*e)["config"].erase(k);
        }
      }
    }
  }
}

Json auto_defaults() { return clean_auto(nullptr); }

Json clean_auto(const Json& v) {
  AutoSetting setting;
  if (v.is_object()) setting = base::read_record<AutoSetting>(v);
  // The record's rule cleans what was read; the defaults are clean already.
  return base::write_record(setting);
}

// ---- Store ------------------------------------------------------------------------------------

fs::path file() { return data_dir() / "stacks.json"; }

Json load() { return load_in(providers()); }

Json update(const std::function<void(Json&)>& fn) { return update_in(providers(), fn); }

void save(Json& data) { save_in(providers(), data); }

Json replace(Json data) {
  const Providers p = providers();
  check_document(p, data);
  std::lock_guard<std::recursive_mutex> hold(stack_lock());
  for (auto& [name, prof] : data["profiles"].items()) {
    (void)name;
    for (Json* e : entries(prof)) drop_placeholders(*e);
  }
  save_in(p, data);
  return load_in(p);
}

// ---- Slot resolution ----------------------------------------------------------------------------

Json resolved_config(const Json& entry) { return resolved_config_in(providers(), entry); }

Json active_entries(const std::string& slot, bool required) {
  const Providers p = providers();
  const SlotFacts* facts = p.slot(slot);
  if (!facts) throw base::KeyError(slot);
  Json data = load_in(p);
  Json& prof = active_profile(data);
  const Json value = prof.contains(slot) ? prof[slot] : Json(nullptr);
  if (facts->multi) {
    Json out = Json::array();
    if (value.is_array()) {
      for (const Json& e : value) {
        if (e.is_object() && enabled_of(e)) out.push_back(resolved_entry(p, e));
      }
    }
    if (out.empty() && required) {
      throw SlotMissing("Turn on at least one " + facts->name + " source in Settings > AI and services.");
    }
    return out;
  }
  if (!value.is_object() || value.empty()) {
    if (required) throw SlotMissing("Set up " + facts->name + " in Settings > AI and services.");
    return nullptr;
  }
  return resolved_entry(p, value);
}

Json voice_backup(const std::string& main_id) {
  const Providers p = providers();
  Json data = load_in(p);
  Json& prof = active_profile(data);
  const std::string key(VOICE_BACKUP);
  if (!prof.contains(key)) return nullptr;
  const Json& v = prof[key];
  if (!v.is_object() || v.empty() || !enabled_of(v)) return nullptr;
  if (v.contains("id") && v["id"] == main_id) return nullptr;
  return resolved_entry(p, v);
}

Json research_entries(const std::function<void(const std::string&)>& log) {
  const auto say = [&](const std::string& line) {
    if (log) log(line);
  };
  const Json found = active_entries("research", false);
  for (const Json& e : found) {
    if (WEB_SEARCH.count(text_of(e.value("id", Json(nullptr))))) return found;
  }
  const Providers p = providers();
  Json data = load_in(p);
  const std::string active = text_of(need(data, "active"));
  bool already = false;
  if (data.contains("web_search_set") && data["web_search_set"].is_array()) {
    for (const Json& n : data["web_search_set"]) already = already || n == active;
  }
  if (!already) {
    std::string writer;
    const Json& prof = active_profile(data);
    if (prof.contains("llm") && prof["llm"].is_object()) writer = text_of(prof["llm"].value("id", Json(nullptr)));
    std::vector<std::pair<std::string, std::string>> order = AI_SEARCH;
    std::stable_sort(order.begin(), order.end(), [&](const auto& a, const auto& b) {
      return (a.second != writer) < (b.second != writer);
    });
    for (const auto& [pid, company] : order) {
      (void)company;
      std::vector<std::string> family{pid};
      for (const auto& fam : p.key_families) {
        if (std::find(fam.begin(), fam.end(), pid) != fam.end()) {
          family = fam;
          break;
        }
      }
      bool has_key = false;
      for (const std::string& id : family) {
        if (!keystore::get(id, "api_key").empty()) {
          has_key = true;
          break;
        }
      }
      if (!has_key) continue;
      update_in(p, [&](Json& d) {
        Json& prof_now = need(need(d, "profiles"), active);
        if (prof_now.contains("research") && prof_now["research"].is_array()) {
          for (Json& e : prof_now["research"]) {
            if (e.is_object() && e.value("id", Json(nullptr)) == pid) e["enabled"] = true;
          }
        }
        Json set = d.contains("web_search_set") && d["web_search_set"].is_array() ? d["web_search_set"] : Json::array();
        set.push_back(active);
        d["web_search_set"] = std::move(set);
      });
      const ProviderFacts* f = p.find(pid);
      say("Switched on " + (f ? f->display_name : pid) +
          ", using the key you already added (usually 10 to 20 cents a script). Turn it off in Settings under "
          "Fact finding.");
      return active_entries("research", false);
    }
  }
  say("No web search is on, so research is Wikipedia and your own links. Tavily is free: add it in Settings under "
      "Fact finding.");
  return found;
}

// ---- Editing ----------------------------------------------------------------------------------

Json set_slot(const std::string& slot, Json value, const std::string& profile) {
  const Providers p = providers();
  std::string kind = slot;
  if (slot == BACKUP) kind = "llm";
  if (slot == VOICE_BACKUP) kind = "voiceover";
  const SlotFacts* facts = p.slot(kind);
  if (!facts) throw base::ValueError("Unknown slot " + slot);
  const bool multi = slot == BACKUP || facts->multi;
  if (is_ai_slot(kind) && !value.is_array()) {
    Json list = Json::array();
    if (base::truthy(value)) list.push_back(std::move(value));
    value = std::move(list);
  }
  if (multi ? !value.is_array() : !(value.is_object() || value.is_null())) {
    throw base::ValueError(shape_message(slot, multi));
  }
  if (!multi && value.is_object() && value.empty()) value = nullptr;
  std::vector<Json*> to_check;
  if (multi) {
    for (Json& e : value) to_check.push_back(&e);
  } else if (value.is_object()) {
    to_check.push_back(&value);
  }
  for (Json* e : to_check) {
    if (!e->is_object()) throw base::ValueError(shape_message(slot, multi));
    const Json& id_value = need(*e, "id");
    const std::string id = id_value.is_string() ? id_value.get<std::string>() : id_value.dump();
    const ProviderFacts* f = id_value.is_string() ? p.find(id) : nullptr;
    if (!f || f->slot != kind) throw base::ValueError(id + " is not a " + kind + " provider");
    if (!e->contains("enabled")) (*e)["enabled"] = true;
    if (!e->contains("config")) (*e)["config"] = Json::object();
    Json& config = (*e)["config"];
    if (!config.is_object()) throw base::ValueError("The settings of " + id + " must be an object.");
    if (is_ai_slot(kind)) {
      for (const std::string& k : AI_AUTO_KEYS) config.erase(k);
    }
    drop_placeholders(*e);
  }
  return update_in(p, [&](Json& data) {
    const std::string name = profile.empty() ? text_of(need(data, "active")) : profile;
    need(need(data, "profiles"), name)[slot] = value;
  });
}

Json set_active(const std::string& name) {
  return update([&](Json& data) {
    Json& profiles = need(data, "profiles");
    if (!profiles.is_object() || !profiles.contains(name)) throw base::ValueError("No profile named " + name);
    data["active"] = name;
  });
}

Json duplicate_profile(const std::string& src, const std::string& name) {
  return update([&](Json& data) {
    Json& profiles = need(data, "profiles");
    if (base::strip(name).empty() || profiles.contains(name)) {
      throw base::ValueError("Pick a new, unused profile name.");
    }
    profiles[name] = copy_of(need(profiles, src));
    if (data.contains("ai_auto") && data["ai_auto"].is_object() && data["ai_auto"].contains(src)) {
      data["ai_auto"][name] = copy_of(data["ai_auto"][src]);
    }
    data["active"] = name;
  });
}

Json public_view(const Json& data) {
  const Providers p = providers();
  Json view = copy_of(data);
  for (auto& [name, prof] : need(view, "profiles").items()) {
    (void)name;
    for (Json* e : entries(prof)) {
      if (!e->is_object()) continue;
      const std::string id = text_of(need(*e, "id"));
      const auto keys = secret_keys_in(p, id);
      if (keys.empty()) continue;
      if (!e->contains("config") || !(*e)["config"].is_object()) (*e)["config"] = Json::object();
      for (const std::string& k : keys) {
        Json m = Json::object();
        m["masked"] = keystore::masked(keystore::get(id, k));
        (*e)["config"][k] = std::move(m);
      }
    }
  }
  return view;
}

Json ai_auto(const std::string& slot, const Json& data) {
  const Json doc = base::truthy(data) ? data : load();
  const std::string active = text_of(doc.value("active", Json(nullptr)));
  if (doc.contains("ai_auto") && doc["ai_auto"].is_object() && doc["ai_auto"].contains(active)) {
    const Json& rec = doc["ai_auto"][active];
    if (rec.is_object() && rec.contains(slot)) return clean_auto(rec[slot]);
  }
  return clean_auto(nullptr);
}

Json set_ai_auto(const std::string& slot, const Json& value, const std::string& profile) {
  if (std::find(AI_AUTO_SLOTS.begin(), AI_AUTO_SLOTS.end(), slot) == AI_AUTO_SLOTS.end()) {
    throw base::ValueError(slot + " has no automatic AI setting");
  }
  return update([&](Json& data) {
    const std::string name = profile.empty() ? text_of(data.value("active", Json(nullptr))) : profile;
    if (!data.contains("profiles") || !data["profiles"].is_object() || !data["profiles"].contains(name)) {
      throw base::ValueError("No profile named " + name);
    }
    if (!data.contains("ai_auto") || !data["ai_auto"].is_object()) data["ai_auto"] = Json::object();
    Json& rec = data["ai_auto"][name];
    if (!rec.is_object()) rec = Json::object();
    Json merged = clean_auto(rec.contains(slot) ? rec[slot] : Json(nullptr));
    if (value.is_object()) {
      for (const auto& [k, v] : value.items()) merged[k] = v;
    }
    rec[slot] = clean_auto(merged);
  });
}

}  // namespace kestrio::core::stack
