#pragma once
// The per-video choices the later build steps read: the one niche the video is cut for, and its
// cut pace (the niche's pace, or the channel's own seconds per shot, capped by an explicit maximum
// of the build) varied along the channel's pacing curve. A channel whose rules can't be read sets
// nothing here; nothing is logged for it.
#include <string>

#include "base/cancel.hpp"
#include "core/project.hpp"
#include "durvex/build.hpp"
#include "durvex/match_search.hpp"
#include "planner/niche_pace.hpp"

namespace kestrio::durvex::build {

using planner::niche_pace::Pace;

// The first non-empty of: the channel's niche, the knowledgebase's niche on the matcher, the
// "niche" of the matcher's footage look, "". The channel's own setting always wins.
std::string video_niche(const core::project::Project& project, const matcher::Matcher& m);

// The video's cut pace: the niche's, with the channel's seconds per shot (else the average shot its
// brain learned) as the override; a max_shot the options gave explicitly and that is not MAX_SHOT
// becomes the maximum and caps the target. Logs "Cut pace for <who>: <description>" when the pace
// has a target. A failure to read the niche pace data passes.
Pace cut_pace(const core::project::Project& project, const BuildOptions& o, const std::string& niche,
              const base::LogFn& log = {});

// The channel brain's video shape (its "curve" has one pace factor per tenth of the video); {} when
// the channel has none or its rules can't be read.
Json channel_shape(const core::project::Project& project);

// The pace where the channel's shots run `f` times as long: `pace` itself within 2% of 1, else the
// target times f and the max times f (at least 2 s), both to 2 places.
Pace paced_at(const Pace& pace, double f);

}  // namespace kestrio::durvex::build
