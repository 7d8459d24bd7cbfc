#pragma once
// The footage matcher's records: a beat's search plan (BeatQueries) and the matcher's result for a
// beat (Pick), kept in the project's "picks.json". Both drop unknown keys without a word and refuse
// wrong types with a validation error (a ValueError naming the field).
#include <optional>
#include <string>
#include <vector>

#include "base/record.hpp"

namespace kestrio::durvex::matcher {

using Json = base::Json;

// The director's fields beyond shot, idea, avoid, still_ok, historical and queries, in order.
extern const std::vector<std::string> DIRECTION_EXTRA;

// One beat's search plan and, for a directed beat, the footage director's reading of it.
struct BeatQueries {
  std::string beat_id;
  std::vector<std::string> queries;
  std::string kind = "any";
  std::string shot;  // "broll", "specific" or "source"; "" when the beat was not directed
  std::string about;
  std::string idea;
  std::vector<std::string> avoid;
  bool still_ok = false;
  bool historical = false;
  std::string person;
  std::string era;
  std::string place;
  std::string model;
  bool abstract = false;
  std::vector<std::string> map;
  bool route = false;

  // The direction as a pick stores it: {} for an undirected plan; else shot, idea, avoid,
  // still_ok, historical, the first three searches, then each DIRECTION_EXTRA field that is set.
  Json direction() const;

  friend bool operator==(const BeatQueries&, const BeatQueries&) = default;
};

// The matcher's result for one beat.
struct Pick {
  std::string beat_id;
  Json candidate = nullptr;  // the chosen candidate map, or null when nothing was chosen
  double score = 0.0;
  bool low_confidence = false;
  std::vector<std::string> queries;
  std::vector<Json> alternates;
  std::string note;
  std::string text;
  std::vector<Json> pinned;
  std::vector<Json> shots;
  std::string subject_id;
  bool gap = false;
  std::string mode;
  std::vector<Json> found;
  Json direction = Json::object();
  Json then = Json::object();

  friend bool operator==(const Pick&, const Pick&) = default;
};

// A candidate map's value as text: a missing, null or empty key is "", a string itself, anything
// else its JSON text. Every matcher rule reads candidate keys through these, so a sparse candidate
// never fails a rule.
std::string cand_text(const Json& c, const std::string& key);
// A candidate map's value as a number: 0 when missing, null or not a number.
double cand_number(const Json& c, const std::string& key);

// A footage director's direction (a map of footage_plan.json) as the matcher's plan for its beat.
// An unknown shot kind reads as "broll". ValueError when a field has the wrong type.
BeatQueries from_direction(const Json& direction);

// The file a project's picks live in, inside the project folder.
inline constexpr const char* PICKS_FILE = "picks.json";

namespace detail {
// The empty value of the direction fields that are not text.
extern const Json FALSY;
// A beat's direction from either form it travels in: a directed plan as it is, a stored direction
// map (without its searches) as a plan with beat_id ""; nothing for an undirected plan, a map
// without "shot", or any other value.
std::optional<BeatQueries> dir(const BeatQueries& plan);
std::optional<BeatQueries> dir(const Json& stored);
}  // namespace detail

}  // namespace kestrio::durvex::matcher

namespace kestrio::base {
template <>
const RecordSpec<durvex::matcher::BeatQueries>& record_spec<durvex::matcher::BeatQueries>();
template <>
const RecordSpec<durvex::matcher::Pick>& record_spec<durvex::matcher::Pick>();
}  // namespace kestrio::base
