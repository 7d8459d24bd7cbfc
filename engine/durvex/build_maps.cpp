#include "durvex/build_maps.hpp"

#include <algorithm>

#include "base/hashing.hpp"
#include "base/text.hpp"
#include "durvex/build_settings.hpp"

namespace kestrio::durvex::build {

namespace {

bool set_key(const Json& cand, const char* key) {
  if (!cand.is_object()) return false;
  const auto it = cand.find(key);
  return it != cand.end() && base::truthy(*it);
}

bool page_clip(const Shot& s) {
  return s.cand.is_object() && s.cand.contains("source") && s.cand["source"] == PAGE_SOURCE;
}

// A planned shot trimmed to `duration` from the same source point.
Shot trimmed(const Shot& s, double duration) {
  Shot t(s.cand, s.asset, s.kind, duration);
  t.source_in = s.source_in;
  t.width = s.width;
  t.height = s.height;
  t.match = s.match;
  t.subject_id = s.subject_id;
  t.gap = s.gap;
  t.avail = s.avail;
  t.graphic = s.graphic;
  return t;
}

}  // namespace

std::string map_key(const std::vector<std::string>& places, bool route) {
  std::vector<std::string> lowered;
  for (const std::string& p : places) lowered.push_back(base::to_lower(p));
  std::sort(lowered.begin(), lowered.end());
  return base::sha1_hex(base::json_text(Json::array({lowered, route}))).substr(0, 12);
}

int add_maps(std::vector<std::vector<Shot>>& shots_per_beat, const std::map<std::size_t, MapEntry>& plan,
             bool replace_cards) {
  int n = 0;
  for (const auto& [i, mp] : plan) {
    if (i >= shots_per_beat.size()) continue;
    std::vector<Shot> beat = shots_per_beat[i];
    if (std::any_of(beat.begin(), beat.end(), [](const Shot& s) { return page_clip(s) || set_key(s.cand, "name_card"); })) {
      continue;
    }
    double total = 0.0;
    for (const Shot& s : beat) total += s.duration;
    if (replace_cards) {
      std::erase_if(beat, [](const Shot& s) { return set_key(s.cand, "card_subject"); });
    }

    Json cand = Json::object();
    cand["source"] = "pramble";
    cand["asset_id"] = "map-" + map_key(mp.places, mp.route);
    cand["kind"] = "graphic";
    cand["license"] = "generated";
    cand["map"] = true;
    cand["title"] = std::string(mp.route ? "Route map: " : "Map: ") + base::cut_code_points(base::join(mp.places, " to "), 120);
    Shot map(cand, "", "graphic", std::min(mp.duration, total));

    std::vector<Shot> kept;
    double left = total - map.duration;
    for (const Shot& s : beat) {
      if (left <= 0.01) break;
      const double take = std::min(s.duration, left);
      if (take < MIN_SHOT) {
        (kept.empty() ? map : kept.back()).duration += left;
        left = 0.0;
        break;
      }
      kept.push_back(trimmed(s, take));
      left -= take;
    }
    if (left > 0.01) (kept.empty() ? map : kept.back()).duration += left;

    map.graphic = mp.graphic.is_object() ? mp.graphic : Json::object();
    map.graphic["duration"] = base::round_half_even(map.duration, 3);
    std::vector<Shot> line = {map};
    line.insert(line.end(), kept.begin(), kept.end());
    shots_per_beat[i] = std::move(line);
    ++n;
  }
  return n;
}

}  // namespace kestrio::durvex::build
