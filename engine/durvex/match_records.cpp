#include "durvex/match_records.hpp"

#include <set>

#include "base/errors.hpp"

namespace kestrio::base {

using durvex::matcher::BeatQueries;
using durvex::matcher::Pick;

// The plan is also the answer format of the search-writing question, so its field descriptions
// and defaults are what the model reads.
template <>
const RecordSpec<BeatQueries>& record_spec<BeatQueries>() {
  static const auto spec =
      RecordSpec<BeatQueries>("BeatQueries")
          .ignore_unknown()
          .field("beat_id", &BeatQueries::beat_id, Rule().required())
          .field("queries", &BeatQueries::queries,
                 Rule().required().describe("2-4 short stock-footage searches, concrete and visual (2-4 words each)"))
          .field("kind", &BeatQueries::kind, Rule().schema_default("any").describe("video, image or any"))
          .field("shot", &BeatQueries::shot, Rule().schema_default(""))
          .field("about", &BeatQueries::about, Rule().schema_default(""))
          .field("idea", &BeatQueries::idea, Rule().schema_default(""))
          .field("avoid", &BeatQueries::avoid, Rule().schema_default(Json::array()))
          .field("still_ok", &BeatQueries::still_ok, Rule().schema_default(false))
          .field("historical", &BeatQueries::historical, Rule().schema_default(false))
          .field("person", &BeatQueries::person, Rule().schema_default(""))
          .field("era", &BeatQueries::era, Rule().schema_default(""))
          .field("place", &BeatQueries::place, Rule().schema_default(""))
          .field("model", &BeatQueries::model, Rule().schema_default(""))
          .field("abstract", &BeatQueries::abstract, Rule().schema_default(false))
          .field("map", &BeatQueries::map, Rule().schema_default(Json::array()))
          .field("route", &BeatQueries::route, Rule().schema_default(false));
  return spec;
}

template <>
const RecordSpec<Pick>& record_spec<Pick>() {
  static const auto spec = RecordSpec<Pick>("Pick")
                               .ignore_unknown()
                               .field("beat_id", &Pick::beat_id, Rule().required())
                               .field("candidate", &Pick::candidate, Rule().object().nullable())
                               .field("score", &Pick::score)
                               .field("low_confidence", &Pick::low_confidence)
                               .field("queries", &Pick::queries)
                               .field("alternates", &Pick::alternates, Rule().items(Rule().object()))
                               .field("note", &Pick::note)
                               .field("text", &Pick::text)
                               .field("pinned", &Pick::pinned, Rule().items(Rule().object()))
                               .field("shots", &Pick::shots, Rule().items(Rule().object()))
                               .field("subject_id", &Pick::subject_id)
                               .field("gap", &Pick::gap)
                               .field("mode", &Pick::mode)
                               .field("found", &Pick::found, Rule().items(Rule().object()))
                               .field("direction", &Pick::direction, Rule().object())
                               .field("then", &Pick::then, Rule().object());
  return spec;
}

}  // namespace kestrio::base

namespace kestrio::durvex::matcher {

const std::vector<std::string> DIRECTION_EXTRA = {"about", "person", "era", "place",
                                                  "model", "abstract", "map", "route"};

namespace detail {

const Json FALSY = {{"abstract", false}, {"route", false}, {"map", Json::array()}};

namespace {

// The plan's fields as written, for picking fields by name.
Json fields_of(const BeatQueries& q) { return base::write_record(q); }

const std::set<std::string>& shot_kinds() {
  static const std::set<std::string> kinds = {"broll", "specific", "source"};
  return kinds;
}

}  // namespace

std::optional<BeatQueries> dir(const BeatQueries& plan) {
  if (plan.shot.empty()) return std::nullopt;
  return plan;
}

std::optional<BeatQueries> dir(const Json& stored) {
  if (!stored.is_object()) return std::nullopt;
  auto shot = stored.find("shot");
  if (shot == stored.end() || !base::truthy(*shot)) return std::nullopt;
  Json in = {{"beat_id", ""}, {"queries", Json::array()}};
  for (const char* key : {"shot", "idea", "avoid", "still_ok", "historical"}) {
    if (auto it = stored.find(key); it != stored.end()) in[key] = *it;
  }
  for (const auto& key : DIRECTION_EXTRA) {
    if (auto it = stored.find(key); it != stored.end()) in[key] = *it;
  }
  return base::read_record<BeatQueries>(in, "direction");
}

}  // namespace detail

Json BeatQueries::direction() const {
  Json out = Json::object();
  if (shot.empty()) return out;
  out["shot"] = shot;
  out["idea"] = idea;
  out["avoid"] = avoid;
  out["still_ok"] = still_ok;
  out["historical"] = historical;
  Json first = Json::array();
  for (std::size_t i = 0; i < queries.size() && i < 3; ++i) first.push_back(queries[i]);
  out["queries"] = std::move(first);
  const Json all = detail::fields_of(*this);
  for (const auto& key : DIRECTION_EXTRA) {
    const Json& v = all.at(key);
    if (base::truthy(v)) out[key] = v;
  }
  return out;
}

std::string cand_text(const Json& c, const std::string& key) {
  if (!c.is_object()) return "";
  auto it = c.find(key);
  if (it == c.end() || it->is_null()) return "";
  if (it->is_string()) return it->get<std::string>();
  return base::json_text(*it);
}

double cand_number(const Json& c, const std::string& key) {
  if (!c.is_object()) return 0.0;
  auto it = c.find(key);
  if (it == c.end() || !it->is_number()) return 0.0;
  return it->get<double>();
}

BeatQueries from_direction(const Json& d) {
  if (!d.is_object()) throw base::ValueError("A footage direction must be a JSON object.");
  Json in = Json::object();
  const auto get = [&](const char* key) -> Json {
    auto it = d.find(key);
    return it == d.end() ? Json(nullptr) : *it;
  };
  const Json shot = get("shot");
  const bool known = shot.is_string() && detail::shot_kinds().count(shot.get<std::string>()) > 0;
  in["beat_id"] = d.contains("beat_id") ? get("beat_id") : Json("");
  in["shot"] = known ? shot : Json("broll");
  in["kind"] = "any";
  for (const char* key : {"idea", "still_ok", "historical", "queries", "avoid"}) {
    if (d.contains(key) && !get(key).is_null()) in[key] = get(key);
  }
  if (!in.contains("queries")) in["queries"] = Json::array();
  for (const auto& key : DIRECTION_EXTRA) {
    const Json v = get(key.c_str());
    if (base::truthy(v)) {
      in[key] = v;
    } else if (auto it = detail::FALSY.find(key); it != detail::FALSY.end()) {
      in[key] = *it;
    } else {
      in[key] = "";
    }
  }
  return base::read_record<BeatQueries>(in, "direction");
}

}  // namespace kestrio::durvex::matcher
