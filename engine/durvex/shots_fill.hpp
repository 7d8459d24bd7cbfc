#pragma once
// Filling the holes of a planned long-form video. A hole is a shot of kind "color": a line found no
// footage, or not enough to cover its seconds, and the renderer would show a dark screen there.
// The pass covers each hole in place with the first remedy that works: the shot before plays on
// (or the customer's own next shot starts earlier), unseen footage of the nearby lines' options or
// of videos already in the plan, the shot before playing on through a clean stretch of the
// customer's own video, a checked clip played again, a drawn card, and last the nearest footage
// even if that repeats it. Where it can it avoids showing seconds already on screen and cutting
// back to footage that left the screen moments ago.
//
// Everything here runs on the build job's thread and takes no lock.
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json_text.hpp"
#include "durvex/match_records.hpp"
#include "durvex/match_search.hpp"
#include "durvex/shot_record.hpp"
#include "durvex/shots_ledger.hpp"

namespace kestrio::durvex::build {

// Makes candidate `c` ready to play for `need` seconds; may throw.
using FillFetch = std::function<Moment(const Json& c, double need)>;
// Further candidate maps for a line (possibly none); asked once per hole that looks for unseen footage.
using FillMore = std::function<std::vector<Json>(std::size_t line)>;
// Whether candidate `c` may play under a line.
using FillFits = std::function<bool(std::size_t line, const Json& c)>;
// A drawn card for a line lasting `seconds`, as a shot of kind "graphic"; may throw.
using FillCard = std::function<Shot(std::size_t line, double seconds)>;

// Covers the holes of `shots_per_beat` (one list of shots per line, in play order) in place and
// returns how many it covered. `pool` holds each line's matched candidate maps (null or empty
// entries are skipped). Without `fits` everything fits; without `card` no checked clip is played
// again and no card is drawn; without `fetch`, or without both `pool` and `more`, the nearby lines'
// options are not tried. With `uses` the reuse limits apply, every placed candidate is counted and
// the counts of the remedies are left in `uses->fill_stats` ("on", "fresh", "cards", "copied").
// Errors of `fetch` and `card` only pass that candidate or card over; errors of `more`, `fits` and
// the media library end the pass.
int fill_gaps(std::vector<std::vector<Shot>>& shots_per_beat, Uses* uses = nullptr,
              const std::vector<std::vector<Json>>* pool = nullptr, const FillFetch& fetch = {},
              const FillMore& more = {}, const FillFits& fits = {}, const FillCard& card = {});

// The build log's line for a pass that covered `filled` holes with these counts (0 for a missing one).
std::string fill_note(int filled, const std::map<std::string, int>& stats);

// ---- What a hole may take ----

// `fits(i, c)` over the build's matcher and the video's picks: the line's own rules (`usable`),
// and in a video about one kind of racing, a shot of the customer's library that no check approved
// must be tagged with that kind or with a kind the line itself names.
FillFits fits_for(PlanMatcher& m, const std::vector<matcher::Pick>& picks);
// `more(i)` over the build's matcher and the video's picks: the customer's own tagged, usable shots
// that a search for line i's first three queries (or its text) finds, followed in a racing video
// by the customer's shots of that kind from the general racing searches. Each line is searched
// once and each kind of racing once per build; a failed search counts as no results. Nothing is
// searched when the customer's library is not among the matcher's sources. Both keep a copy of
// the picks and hold `m` by reference: the matcher must outlive them (one build).
FillMore more_for(PlanMatcher& m, const std::vector<matcher::Pick>& picks);

// The customer's own videos, as the media library cut them: the matcher's readers.
using matcher::own_clean_run;
using matcher::own_shot_bounds;

}  // namespace kestrio::durvex::build
