#pragma once
// The matcher's small scoring rules over one candidate map and, where the beat has one, its plan:
// score changes, the b-roll tier, and the tests and keys they share. None keeps state or changes
// its arguments; a sparse candidate reads as empty text, 0 or no match.
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "durvex/match_records.hpp"

namespace kestrio::durvex::matcher {

// A crude singular of one lower-case word ("trees" -> "tree", "glass" stays).
std::string stem(const std::string& w);
// A bonus of at most SHOWS_CAP for one of the customer's own shots whose tags use the searches' words.
double shows_bonus(const Json& c, const std::vector<std::string>& queries);
// A real moving clip (a quoted source page's scroll is not).
bool moving(const Json& c);
// A graphic rather than a photograph or real footage.
bool is_graphic(const Json& c);
// An era text that means the present day (empty counts as modern).
bool modern_era(const std::string& era);
// The b-roll class ordering candidates before their score: 0 moving footage that matches, 1 a photo
// (or old archive film under a modern video), 2 a graphic.
int tier(const Json& c, const BeatQueries* d, bool modern = true);
// The score change for a directed beat.
double direction_adjust(const Json& c, const BeatQueries& d, bool modern = true);
// A rough key of what the shot looks like: the first six words of its title, without case,
// digits, "_", "(", ")" or "-".
std::string look_key(const Json& c);

// What a beat's texts name: numbered names (a word and the numbers after it) and multi-word proper
// names, all lower-cased.
struct Entities {
  std::map<std::string, std::set<std::string>> numbered;
  std::set<std::string> names;
};
Entities entities(const std::vector<std::string>& texts);
// The score change, -0.05 to 0.04, for a title against the beat's entities: up for what the beat
// names, down for the same kind of thing with another number.
double title_adjust(const std::string& title, const Entities& ents);
// The kinds of racing (RACING_WORDS) a text names.
std::set<std::string> named_racing(const std::string& text);

}  // namespace kestrio::durvex::matcher
