// Sound-effect level, set and placement: which sounds a video gets, read from its timeline alone,
// so a build, an edit and a re-render all place the same sounds.
#include <algorithm>
#include <cmath>
#include <map>

#include "base/errors.hpp"
#include "base/text.hpp"
#include "graphics/typed.hpp"
#include "render/sfx.hpp"

namespace kestrio::render::sfx {

namespace {

// Niche word to level, consulted in this order: the earliest row wins.
const std::vector<std::pair<std::string, std::string>> NICHE_LEVEL = {
    {"history", "subtle"},    {"documentary", "subtle"}, {"true crime", "subtle"}, {"science", "subtle"},
    {"finance", "subtle"},    {"money", "subtle"},       {"news", "subtle"},       {"education", "subtle"},
    {"real estate", "subtle"}, {"health", "subtle"},     {"technology", "normal"}, {"tech", "normal"},
    {"gaming", "normal"},     {"lifestyle", "normal"},   {"cooking", "normal"},    {"food", "normal"},
    {"fitness", "normal"},    {"travel", "normal"},      {"automotive", "normal"}, {"cars", "normal"},
    {"entertainment", "normal"}, {"sports", "normal"},   {"shop", "normal"},       {"product", "normal"}};

const std::vector<std::string> NICHE_SET = {"technology", "tech", "gaming", "sports",
                                            "shop",       "product", "automotive", "cars"};

struct Rules {
  double gap;
  int per_min;
  bool pops;
  bool risers;
};

const std::map<std::string, Rules>& rules() {
  static const std::map<std::string, Rules> r = {{"subtle", {6.0, 3, false, false}}, {"normal", {2.5, 8, true, true}}};
  return r;
}

double gain_of(const std::string& kind) {
  static const std::map<std::string, double> g = {{"whoosh", -7.0}, {"swipe", -8.0}, {"pop", -8.0},
                                                   {"tick", -10.0},  {"riser", -8.0}, {"typing", -13.0}};
  return g.at(kind);
}

std::string normalise(const std::optional<std::string>& niche) {
  return niche ? base::to_lower(base::strip(*niche)) : std::string();
}

// The value under `key`, or null when the record lacks it or holds an empty or false value there.
const Json* member(const Json* record, const char* key) {
  if (!record || !record->is_object()) return nullptr;
  auto it = record->find(key);
  return it == record->end() || !base::truthy(*it) ? nullptr : &*it;
}

std::string text_or(const Json* record, const char* key, const std::string& fallback) {
  const Json* v = member(record, key);
  return v && v->is_string() ? v->get<std::string>() : fallback;
}

const Json* video_items(const Json& tl) {
  const Json* video = member(member(&tl, "tracks"), "video");
  return video && video->is_array() ? video : nullptr;
}

double number_of(const Json& v, const char* what) {
  if (v.is_number()) return v.get<double>();
  throw base::ValueError(std::string(what) + " must be a number");
}

}  // namespace

std::string level_for(const std::optional<std::string>& choice, const std::optional<std::string>& niche,
                      bool vertical) {
  if (choice && std::find(LEVELS.begin(), LEVELS.end(), *choice) != LEVELS.end()) return *choice;
  const std::string n = normalise(niche);
  for (const auto& [word, level] : NICHE_LEVEL)
    if (n == word) return level;
  for (const auto& [word, level] : NICHE_LEVEL)
    if (n.find(word) != std::string::npos) return level;
  return vertical ? "normal" : "subtle";
}

std::string set_for(const std::optional<std::string>& niche) {
  const std::string n = normalise(niche);
  for (const auto& word : NICHE_SET)
    if (n.find(word) != std::string::npos) return "punchy";
  return "soft";
}

std::optional<std::pair<double, double>> typing(const Json& g) {
  const Json* layers = member(&g, "layers");
  if (!layers || !layers->is_array()) return std::nullopt;
  for (const Json& layer : *layers) {
    if (!layer.is_object()) continue;
    auto type = layer.find("type");
    if (type != layer.end() && *type == "typed") return graphics::typed::typing_span(layer);
  }
  return std::nullopt;
}

std::vector<Event> event_times(const Json& tl) {
  std::vector<const Json*> items;
  if (const Json* video = video_items(tl))
    for (const Json& item : *video) items.push_back(&item);
  std::stable_sort(items.begin(), items.end(), [](const Json* a, const Json* b) {
    return number_of(a->at("start"), "start") < number_of(b->at("start"), "start");
  });

  std::vector<Event> events;
  for (std::size_t n = 0; n < items.size(); ++n) {
    const Json& item = *items[n];
    const double start = number_of(item.at("start"), "start");
    const Json* tr = member(&item, "transition_in");
    const std::string kind = text_or(&item, "kind", "");
    const Json* graphic = member(&item, "graphic");
    if (n > 0 && text_or(tr, "type", "") == "fade") {
      const Json* d = member(tr, "duration");
      events.push_back({start + (d ? number_of(*d, "duration") : 0.0) / 2, "section", 0, 0.0});
    } else if (kind == "graphic" && graphic) {
      events.push_back({start, "card", 1, 0.0});
    } else if (graphic && (kind == "video" || kind == "image")) {
      const auto span = typing(*graphic);
      if (span && span->second > 0.2) {
        const double end = number_of(item.at("end"), "end");
        events.push_back({start + span->first, "typing", 2, std::min(span->second, end - start - span->first)});
      } else {
        events.push_back({start + 0.25, "text", 2, 0.0});
      }
    }
  }
  return events;
}

std::vector<Json> place(const Json& tl, const std::string& level, const std::string& set, int seed) {
  auto rule = rules().find(level);
  if (rule == rules().end()) return {};
  const Rules& r = rule->second;

  double total = 0.0;
  if (const Json* video = video_items(tl))
    for (const Json& item : *video) total = std::max(total, number_of(item.at("end"), "end"));

  std::vector<Event> events = event_times(tl);
  std::stable_sort(events.begin(), events.end(), [](const Event& a, const Event& b) {
    return a.priority != b.priority ? a.priority < b.priority : a.t < b.t;
  });
  std::vector<Event> chosen;
  for (const Event& e : events) {
    if (e.t < 1.0 || e.t > total - 0.5) continue;
    if (e.what == "text" && !r.pops) continue;
    // An item trimmed shorter than the moment its words begin to type has nothing to sound under.
    if (e.what == "typing" && e.span <= 0) continue;
    bool too_close = false;
    int near = 0;
    for (const Event& c : chosen) {
      const double d = std::fabs(c.t - e.t);
      if (d < r.gap) too_close = true;
      if (d < 30.0) ++near;
    }
    if (too_close || near >= r.per_min) continue;
    chosen.push_back(e);
  }
  std::sort(chosen.begin(), chosen.end(), [](const Event& a, const Event& b) { return a.t < b.t; });

  int sections = 0;
  const int tone = ((seed % TONES) + TONES) % TONES;
  std::vector<Json> items;
  for (std::size_t k = 0; k < chosen.size(); ++k) {
    const Event& e = chosen[k];
    std::string kind;
    if (e.what == "section") {
      ++sections;
      kind = r.risers && sections % 3 == 1 ? "riser" : "whoosh";
    } else if (e.what == "card") {
      kind = set == "soft" ? "whoosh" : "swipe";
    } else if (e.what == "text") {
      kind = "pop";
    } else {
      kind = "typing";
    }
    const int variant = (seed + 7 * static_cast<int>(k) + static_cast<int>(kind.size())) % VARIANTS;
    const double len = kind == "typing" ? std::min(e.span, length("typing")) : length(kind, tone);
    double start = e.t;
    if (kind == "riser") start = e.t - len;
    else if (kind == "whoosh") start = e.t - 0.55 * len;
    else if (kind == "swipe") start = e.t - 0.4 * len;
    start = std::max(start, 0.0);
    double db = gain_of(kind);
    if (level == "subtle") db += SUBTLE_DB;
    if (set == "soft") db += SOFT_DB;
    std::string name = kind + "_" + std::to_string(variant);
    if (tone != 0 && kind != "typing") name += "~" + std::to_string(tone);
    std::string id = std::to_string(k);
    if (id.size() < 3) id.insert(0, 3 - id.size(), '0');

    Json item = Json::object();
    item["id"] = "sfx-" + id;
    item["asset"] = std::string(PREFIX) + set + "/" + name;
    item["start"] = base::round_half_even(start, 3);
    item["end"] = base::round_half_even(start + len, 3);
    item["source_in"] = 0.0;
    item["gain_db"] = base::round_half_even(db, 1);
    item["fade_in"] = 0.0;
    item["fade_out"] = kind == "typing" ? 0.08 : 0.0;
    item["loop"] = false;
    items.push_back(std::move(item));
  }
  return items;
}

int seed_of(const Json& tl) {
  std::string joined;
  const Json* beats = member(&tl, "beats");
  if (beats && beats->is_array()) {
    for (const Json& beat : *beats) {
      if (!beat.is_object()) continue;
      auto id = beat.find("id");
      if (id == beat.end()) continue;
      if (!id->is_string()) throw base::ValueError("A beat id must be text.");
      joined += id->get<std::string>();
    }
  }
  long long sum = 0;
  for (char32_t c : base::decode_utf8(base::cut_code_points(joined, 200))) sum += static_cast<long long>(c);
  return static_cast<int>(sum % 97);
}

void refresh(Json& tl) {
  if (!tl.contains("mix") || !tl["mix"].is_object()) tl["mix"] = Json::object();
  if (!tl.contains("tracks") || !tl["tracks"].is_object()) tl["tracks"] = Json::object();
  Json& mix = tl["mix"];
  const std::string level = text_or(&mix, "sfx_level", "off");
  if (level == "off") {
    tl["tracks"]["sfx"] = Json::array();
    return;
  }
  std::vector<double> removed;
  if (const Json* gone = member(&mix, "sfx_removed"); gone && gone->is_array())
    for (const Json& v : *gone) removed.push_back(number_of(v, "sfx_removed"));
  const std::string set = text_or(&mix, "sfx_set", "soft");
  Json kept = Json::array();
  for (Json& item : place(tl, level, set, seed_of(tl))) {
    const double start = item["start"].get<double>();
    const bool deleted = std::any_of(removed.begin(), removed.end(), [&](double t) { return std::fabs(start - t) < 0.3; });
    if (!deleted) kept.push_back(std::move(item));
  }
  tl["tracks"]["sfx"] = std::move(kept);
}

}  // namespace kestrio::render::sfx
