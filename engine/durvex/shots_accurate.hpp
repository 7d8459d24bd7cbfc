#pragma once
// The Accuracy Mode planner: one beat's shots from only verified footage of the beat's subject, or
// what the customer picked. A clip is checked once more on three frames of the very stretch that
// will play; whatever verified footage can't cover becomes spec cards (turn about with the beat's
// verified stills, so the pace stays visual), a spoken list, or gaps the gap filling later fills
// from footage of the same subject elsewhere in the video.
#include "durvex/match_records.hpp"
#include "durvex/shot_context.hpp"
#include "durvex/shot_record.hpp"
#include "durvex/shots_ledger.hpp"

#include <set>
#include <string>
#include <vector>

namespace kestrio::durvex::build {

// The beat's shots in play order; their durations add up to `length` exactly. `avoid` is the
// video's Uses ledger; a plain KeySet (or null) switches the ledger rules off. Candidates get the
// verdicts of the checks in their "match", `m.errors` one record per candidate dropped for a fetch,
// probe or frame-check problem, and `pick.gap` is set when no real footage covers any of the beat.
// Cancelled (also inside a fetch) ends the planning at once.
std::vector<Shot> plan_shots_accurate(CheckMatcher& m, matcher::Pick& pick, double length, double max_shot,
                                      Avoid* avoid, const Ctx& ctx, const std::string& line = "");

// The candidate rules of one planner call, bound to the beat's context and reading the planner's
// walk state (queue, used keys, seconds left, shots so far) as it is when a rule runs. Candidates
// are the pick's own maps, so a check's verdict lands in the pick.
struct Rules {
  CheckMatcher& m;
  const matcher::Pick& pick;
  const std::string& line;
  const matcher::Accuracy& acc;
  bool sees = false;     // the build's model can look at pictures
  bool generic = false;  // the beat's subject is a general kind of thing
  bool person = false;   // the beat's subject is a person
  bool past = false;     // the line is about the past
  Uses* uses = nullptr;  // the video's ledger, or null
  std::vector<Json*>& queue;
  const std::vector<Json*>& options;
  const std::set<std::string>& used;
  const double& left;
  const std::vector<Shot>& shots;

  // No real verdict: unchecked, or the check itself failed (any unchecked one on a line about the past).
  bool untried(const Json& c) const;
  // A child is in it, calm or not.
  bool kid(const Json& c) const;
  // It may play under this line at all.
  bool ok(const Json& c) const;
  // Its verdict level, "" when none.
  std::string level(const Json& c) const;
  // Its verdict passes at this accuracy level, or nothing can be judged.
  bool judged_ok(const Json& c) const;
  // Sort keys, false first.
  bool unjudged_last(const Json& c) const { return !judged_ok(c); }
  bool reused_last(const Json& c) const;
  bool colour_last(const Json& c) const;
  // Puts `c` back later in the queue, never behind a candidate judged_ok refuses.
  void wait(std::size_t qi, Json* c);
  // Tests over the queue after `qi`, the options, and the shots so far.
  bool fresh_clip_waits(std::size_t qi, const Json& c) const;
  bool fresh_footage_waits(std::size_t qi) const;
  bool other_clip_left(const Json* c) const;
  bool clip_follows(std::size_t qi, const Json& c) const;
  bool more_waits(std::size_t qi) const;
  bool has_clip() const;
  const Shot* first_page_shot() const;
  bool has_footage() const;
  // `c` is one of the customer's picks for the beat.
  bool mine(const Json& c) const;
};

}  // namespace kestrio::durvex::build
