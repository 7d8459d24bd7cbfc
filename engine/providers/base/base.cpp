#include "providers/base/base.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "base/numbers.hpp"
#include "base/errors.hpp"
#include "base/record.hpp"
#include "base/text.hpp"
#include "core/catalog.hpp"
#include "core/keyhelp.hpp"
#include "core/keystore.hpp"

namespace kestrio::providers {

const std::vector<Slot> SLOTS = {
    {"llm", "Script writer", false, {"snarble", "durvex"}},
    {"research", "Fact finding", true, {"durvex"}},
    {"voiceover", "Narrator voice", false, {"durvex"}},
    {"transcription", "Captions", false, {"snarble", "durvex"}},
    {"stock_footage", "Footage and photos", true, {"durvex"}},
    {"ai_image", "AI pictures", true, {}},
    {"ai_video", "AI video clips", true, {}},
    {"music", "Music", true, {}},
    {"publishing", "Publish", false, {}},
};

const Slot* find_slot(const std::string& id) {
  for (const auto& s : SLOTS) {
    if (s.id == id) return &s;
  }
  return nullptr;
}

namespace {

const base::RecordSpec<Field>& field_spec() {
  static const auto spec = base::RecordSpec<Field>("provider field")
                               .field("key", &Field::key)
                               .field("label", &Field::label)
                               .field("type", &Field::type)
                               .field("required", &Field::required)
                               .field("default", &Field::default_value)
                               .field("options", &Field::options)
                               .field("help", &Field::help)
                               .field("options_from", &Field::options_from)
                               .field("labels", &Field::labels, base::Rule().object());
  return spec;
}

const base::RecordSpec<Candidate>& candidate_spec() {
  static const auto spec = base::RecordSpec<Candidate>("candidate")
                               .field("source", &Candidate::source)
                               .field("asset_id", &Candidate::asset_id)
                               .field("kind", &Candidate::kind)
                               .field("url", &Candidate::url)
                               .field("page_url", &Candidate::page_url)
                               .field("license", &Candidate::license)
                               .field("author", &Candidate::author)
                               .field("attribution", &Candidate::attribution)
                               .field("width", &Candidate::width)
                               .field("height", &Candidate::height)
                               .field("duration", &Candidate::duration)
                               .field("preview_url", &Candidate::preview_url)
                               .field("title", &Candidate::title)
                               .field("clip_start", &Candidate::clip_start)
                               .field("clip_end", &Candidate::clip_end)
                               .field("local_path", &Candidate::local_path)
                               .field("score", &Candidate::score)
                               .field("shot", &Candidate::shot);
  return spec;
}

}  // namespace

Json Field::to_json() const { return base::write_record(field_spec(), *this); }

const std::vector<std::pair<std::string, std::string>> LICENSE_NAMES = {
    {"public-domain", "Public domain"},
    {"cc0", "Public domain (CC0)"},
    {"cc-by", "Free with credit (CC BY)"},
    {"cc-by-sa", "Free with credit, share-alike (CC BY-SA)"},
    {"no-known-restrictions", "No known copyright"},
    {"pexels", "Pexels licence"},
    {"pixabay", "Pixabay licence"},
    {"unsplash", "Unsplash licence"},
    {"coverr", "Coverr licence"},
    {"storyblocks", "Storyblocks licence"},
    {"us-gov", "US government work (public domain)"},
    {"user-supplied", "Yours"},
    {"ai-generated", "AI-made"},
    {"generated", "Made by Kestrio"},
    {"web-page", "From a web page (check you may use it)"},
};

const std::set<std::string> ALLOWED_LICENSES = [] {
  std::set<std::string> ids;
  for (const auto& [id, words] : LICENSE_NAMES) ids.insert(id);
  return ids;
}();

namespace {

// A loosely typed value as text: trimmed text, a number's decimal form, "" for anything else.
std::string text(const Json& v) {
  if (v.is_string()) return base::strip(v.get_ref<const std::string&>());
  if (v.is_number_integer()) return v.dump();
  if (v.is_number_float()) return base::float_text(v.get<double>());
  return "";
}

bool falsy(const Json& v) { return !base::truthy(v); }

// A loosely typed value as a count (whole) or an amount (real), 0 when it can't be one or is
// below 0.
long long whole(const Json& v) {
  if (falsy(v)) return 0;
  long long out = 0;
  if (v.is_boolean()) {
    out = 1;
  } else if (v.is_number_integer()) {
    out = v.get<long long>();
  } else if (v.is_number_float()) {
    const double d = v.get<double>();
    if (!std::isfinite(d) || std::fabs(d) >= 9.2e18) return 0;
    out = static_cast<long long>(d);
  } else if (v.is_string()) {
    out = base::whole_number_text(v.get_ref<const std::string&>()).value_or(0);
  } else {
    return 0;
  }
  return out >= 0 ? out : 0;
}

double real(const Json& v) {
  if (falsy(v)) return 0.0;
  double out = 0.0;
  if (v.is_boolean()) {
    out = 1.0;
  } else if (v.is_number()) {
    out = v.get<double>();
  } else if (v.is_string()) {
    const std::string s = base::strip(v.get_ref<const std::string&>());
    if (s.empty()) return 0.0;
    char* end = nullptr;
    out = std::strtod(s.c_str(), &end);
    if (end != s.c_str() + s.size()) return 0.0;
    // strtod also reads hex forms, which a decimal reading refuses.
    if (base::ascii_lower(s).find("0x") != std::string::npos) return 0.0;
  } else {
    return 0.0;
  }
  return out >= 0 ? out : 0.0;  // NaN compares false and gives 0
}

std::optional<double> optional_number(const Json& v) {
  if (v.is_number()) return v.get<double>();
  return std::nullopt;
}

}  // namespace

std::string license_name(const std::string& lic) {
  const std::string id = base::strip(lic);
  if (id.empty()) return "";
  const std::string low = base::ascii_lower(id);
  for (const auto& [key, words] : LICENSE_NAMES) {
    if (key == low) return words;
  }
  if (low.rfind("cc-", 0) == 0) {
    return base::replace_all(base::replace_all(base::ascii_upper(id), "CC-", "CC "), "-", " ");
  }
  std::string tidy = base::replace_all(base::replace_all(id, "_", " "), "-", " ");
  tidy = base::ascii_lower(tidy);
  if (!tidy.empty() && tidy[0] >= 'a' && tidy[0] <= 'z') tidy[0] = static_cast<char>(tidy[0] - 'a' + 'A');
  return tidy;
}

Candidate Candidate::make(const Json& fields) {
  const auto field = [&](const char* name) -> Json {
    if (!fields.is_object()) return nullptr;
    auto it = fields.find(name);
    return it == fields.end() ? Json(nullptr) : *it;
  };
  Candidate c;
  c.source = text(field("source"));
  c.asset_id = text(field("asset_id"));
  if (c.source.empty() || c.asset_id.empty()) throw base::ValueError("result has no id");
  const Json kind = field("kind");
  const std::string kind_text = kind.is_string() ? kind.get<std::string>() : kind.dump();
  if (kind_text != "image" && kind_text != "video" && kind_text != "audio") {
    throw base::ValueError("unknown kind '" + kind_text + "'");
  }
  c.kind = kind_text;
  c.url = text(field("url"));
  c.page_url = text(field("page_url"));
  c.license = text(field("license"));
  c.author = text(field("author"));
  c.attribution = text(field("attribution"));
  c.preview_url = text(field("preview_url"));
  c.title = text(field("title"));
  c.local_path = text(field("local_path"));
  if (c.local_path.empty() && c.page_url.rfind("https://", 0) != 0 && c.page_url.rfind("http://", 0) != 0) {
    throw base::ValueError("result has no license page to prove it");
  }
  c.width = whole(field("width"));
  c.height = whole(field("height"));
  c.duration = real(field("duration"));
  c.clip_start = optional_number(field("clip_start"));
  c.clip_end = optional_number(field("clip_end"));
  c.score = optional_number(field("score"));
  const Json shot = field("shot");
  if (!shot.is_null()) c.shot = shot;
  return c;
}

bool Candidate::allowed() const { return ALLOWED_LICENSES.count(license) > 0; }

Json Candidate::to_dict() const { return base::write_record(candidate_spec(), *this); }

const std::vector<std::vector<std::string>> KEY_FAMILIES = {
    {"gemini", "gemini_tts", "gemini_image", "gemini_video"},
    {"openai", "openai_image", "openai_search"},
    {"elevenlabs", "elevenlabs_music"},
    {"claude", "claude_search"},
    {"minimax", "minimax_video"},
};

Json Provider::config_schema() const {
  const ProviderInfo& i = info();
  Json fields = Json::array();
  for (const Field& f : i.fields) {
    Json copy = f.to_json();
    if (f.options_from == "models") {
      const auto listed = core::catalog::models(i.id);
      if (!listed.empty()) {
        const std::string fallback = f.default_value.is_string() ? f.default_value.get<std::string>() : "";
        copy["options"] = listed;
        copy["default"] = core::catalog::default_model(i.id, fallback);
      }
    }
    fields.push_back(std::move(copy));
  }
  Json out = Json::object();
  out["id"] = i.id;
  out["slot"] = i.slot;
  out["display_name"] = i.display_name;
  // The key guide's page walks the customer to a key; the bare sign-up address is for services
  // without a guide.
  const Json* guide = core::keyhelp::guide(i.id);
  const auto open = guide ? guide->find("open") : Json::const_iterator();
  const bool guided = guide && open != guide->end() && open->is_string() && !open->get<std::string>().empty();
  out["signup_url"] = guided ? open->get<std::string>() : i.signup_url;
  out["free"] = i.free;
  out["local"] = i.local;
  out["fields"] = std::move(fields);
  out["license_info"] = i.license_info;
  const auto notice = core::catalog::status(i.id);
  out["status"] = notice ? *notice : Json(nullptr);
  return out;
}

TestResult Provider::test(const Json&) {
  throw std::logic_error(info().id + " has no connection test");
}

Json Provider::run(const Json&, const Json&, const RunContext&) {
  throw std::logic_error(info().id + " has no run");
}

double Provider::estimate_cost(const Json&, const Json&) const { return 0.0; }

Json Provider::choices(const std::string&, const Json&) { return Json::array(); }

Json Provider::resolve(const Json& candidate, const Json&) { return candidate; }

std::string Provider::need(const Json& config, const std::string& key, const std::string& label) {
  std::string value;
  if (config.is_object()) {
    auto it = config.find(key);
    if (it != config.end() && it->is_string()) value = base::strip(it->get_ref<const std::string&>());
  }
  if (value.empty()) throw ProviderError(label + " is missing.");
  return value;
}

std::string Provider::shared_key(const Json& config, const std::string& label, const std::string& share_with) const {
  if (config.is_object()) {
    auto it = config.find("api_key");
    if (it != config.end() && it->is_string()) {
      std::string own = base::strip(it->get_ref<const std::string&>());
      if (!own.empty()) return own;
    }
  }
  std::vector<std::string> order{share_with};
  for (const auto& family : KEY_FAMILIES) {
    if (std::find(family.begin(), family.end(), share_with) == family.end()) continue;
    for (const std::string& id : family) {
      if (std::find(order.begin(), order.end(), id) == order.end()) order.push_back(id);
    }
    break;
  }
  for (const std::string& id : order) {
    if (id == info().id) continue;
    std::string saved = base::strip(core::keystore::get(id, "api_key"));
    if (!saved.empty()) return saved;
  }
  throw ProviderError(label + " is missing.");
}

Json http_json(const std::string& url, const HttpJsonOptions& o) {
  const std::string method = (o.body || !o.form.is_null()) ? "POST" : "GET";
  net::RequestOptions r;
  r.headers = {{"Accept", "application/json"}};
  for (const auto& [name, value] : o.headers) {
    bool replaced = false;
    for (auto& h : r.headers) {
      if (base::to_lower(h.first) == base::to_lower(name)) {
        h.second = value;
        replaced = true;
      }
    }
    if (!replaced) r.headers.emplace_back(name, value);
  }
  r.params = o.params;
  r.json = o.body;
  r.form = o.form;
  r.timeout = o.timeout;
  r.provider = o.provider;
  r.label = o.label;
  r.attempts = o.attempts;
  r.cancel = o.cancel;
  r.costly = o.costly;
  return net::request(method, url, r).json();
}

// ---- the registry ----

const Registered* Registry::find(const std::string& id) const {
  for (const auto& r : items_) {
    if (r.info.id == id) return &r;
  }
  return nullptr;
}

struct RegistryAccess {
  static std::vector<Registered>& items(Registry& r) { return r.items_; }
};

namespace {

struct Unit {
  std::string file;
  std::string class_name;
  Factory make;
  bool loaded = false;
};

std::vector<Unit>& units() {
  static std::vector<Unit> list;
  return list;
}
std::mutex& units_lock() {
  static std::mutex m;
  return m;
}

std::recursive_mutex& discover_lock() {
  static std::recursive_mutex m;
  return m;
}
std::atomic<bool>& discovered() {
  static std::atomic<bool> flag{false};
  return flag;
}
Registry& registry() {
  static Registry r;
  return r;
}

// Adds a class under its id unless the id is taken; the first class of an id stays. Adapter units
// have their slot checked; classes placed directly do not.
void place(const std::string& class_name, const Factory& make, bool check_slot) {
  std::unique_ptr<Provider> sample = make();
  const ProviderInfo& info = sample->info();
  if (info.id.empty()) return;  // an intermediate base shared by adapters is never registered
  if (check_slot && !find_slot(info.slot)) {
    throw base::ValueError(class_name + ": unknown slot '" + info.slot + "'");
  }
  auto& items = RegistryAccess::items(registry());
  if (registry().find(info.id)) return;
  items.push_back(Registered{class_name, info, make, check_slot});
}

// Where a unit sits: its slot folder's place in SLOTS (SLOTS.size() outside them) and its name.
std::pair<std::size_t, std::string> unit_place(const std::string& file) {
  const std::string marker = "providers/";
  const auto at = file.rfind(marker);
  if (at != std::string::npos) {
    const std::string rest = file.substr(at + marker.size());
    const auto slash = rest.find('/');
    if (slash != std::string::npos) {
      const std::string folder = rest.substr(0, slash);
      for (std::size_t i = 0; i < SLOTS.size(); ++i) {
        if (SLOTS[i].id == folder) return {i, rest.substr(slash + 1)};
      }
    }
  }
  return {SLOTS.size(), file};
}

void load_all() {
  std::vector<Unit*> order;
  {
    std::lock_guard lock(units_lock());
    for (auto& u : units()) order.push_back(&u);
  }
  std::stable_sort(order.begin(), order.end(), [](const Unit* a, const Unit* b) {
    return unit_place(a->file) < unit_place(b->file);
  });
  for (Unit* u : order) {
    if (u->loaded) continue;
    place(u->class_name, u->make, true);
    u->loaded = true;
  }
}

}  // namespace

namespace detail {
bool add_unit(const char* file, const char* class_name, Factory make) {
  std::lock_guard lock(units_lock());
  units().push_back(Unit{file, class_name, std::move(make), false});
  return true;
}
}  // namespace detail

void register_provider(const std::string& class_name, Factory make) {
  std::lock_guard lock(discover_lock());
  place(class_name, make, false);
}

const Registry& discover() {
  if (discovered().load(std::memory_order_acquire)) return registry();
  std::lock_guard lock(discover_lock());
  if (discovered().load(std::memory_order_acquire)) return registry();
  load_all();
  discovered().store(true, std::memory_order_release);
  return registry();
}

std::unique_ptr<Provider> get(const std::string& id) {
  const Registered* r = discover().find(id);
  if (!r) throw ProviderError("Unknown provider: " + id);
  return r->make();
}

Json catalog() {
  const Registry& reg = discover();
  Json out = Json::array();
  for (const Slot& slot : SLOTS) {
    Json record = Json::object();
    record["slot"] = slot.id;
    record["name"] = slot.name;
    record["multi"] = slot.multi;
    record["required"] = slot.required;
    Json cards = Json::array();
    for (const Registered& r : reg.all()) {
      if (r.info.slot != slot.id) continue;
      std::unique_ptr<Provider> p = r.make();
      if (!p->offered()) continue;
      cards.push_back(p->config_schema());
    }
    record["providers"] = std::move(cards);
    out.push_back(std::move(record));
  }
  return out;
}

const std::vector<std::pair<std::string, std::string>> SOURCE_NAMES = {
    {"pramble", "Kestrio"},       {"pages", "Pages you chose / research sites"},
    {"my_media", "Your library"}, {"user", "Yours"},
    {"library", "Your library"},  {"keep", "Kept footage"},
};

std::string source_name(const std::string& source) {
  const std::string id = base::strip(source);
  if (id.empty()) return "";
  for (const auto& [key, name] : SOURCE_NAMES) {
    if (key == id) return name;
  }
  if (const Registered* r = discover().find(id); r && !r->info.display_name.empty()) return r->info.display_name;
  std::string out = base::replace_all(id, "_", " ");
  bool after_letter = false;
  for (char& c : out) {
    const bool upper = c >= 'A' && c <= 'Z';
    const bool lower = c >= 'a' && c <= 'z';
    if (upper || lower) {
      if (after_letter && upper) c = static_cast<char>(c - 'A' + 'a');
      if (!after_letter && lower) c = static_cast<char>(c - 'a' + 'A');
      after_letter = true;
    } else {
      after_letter = false;
    }
  }
  return out;
}

}  // namespace kestrio::providers
