#pragma once
// The standard shot planner: one beat's footage options become the shots that cover its seconds
// in a normal long-form build. The customer's picks come first, then the best match and the
// alternates, footage already used elsewhere in the video last; each shot's length follows the
// niche's cut pace, a still the line is about may hold longer, a clip is cut where it freezes,
// and no sliver of the line is left uncovered. Footage is fetched only when its turn comes.
#include "durvex/shot_record.hpp"
#include "durvex/shots_ledger.hpp"

#include <functional>
#include <string>
#include <vector>

namespace kestrio::durvex::matcher {
struct Pick;
}

namespace kestrio::durvex::build {

// The cut pace at the beat's start, as the planner reads it: the niche's `target` shot length
// (0: none) and the `hold` a still the line is about may have.
struct CutPace {
  double target = 0.0;
  double hold = 0.0;
};

// Makes a name card of `seconds` for a named person with no real photo among the options.
using NameCard = std::function<Shot(const std::string& person, double seconds)>;

// The beat's shots; their durations add up to `length` (within 0.01 s) and the list is empty only
// when `length` is 0.01 s or less. `avoid` is the video's Uses ledger, a plain KeySet, or null.
// A failed fetch or name card becomes one record in m.errors and the next option is tried;
// Cancelled ends the planning at once.
std::vector<Shot> plan_shots(PlanMatcher& m, const matcher::Pick& pick, double length, double max_shot,
                             Avoid* avoid = nullptr, const CutPace* pace = nullptr, const NameCard& name_card = {});

// The next shot's length under the cut pace: what is left split evenly into shots near `target`
// seconds; infinity without a target.
double goal(double left, double target);
// Whether options after `c` (the first equal entry) remain to try.
bool spare_ok(const std::vector<Json>& options, const Json& c);

}  // namespace kestrio::durvex::build
