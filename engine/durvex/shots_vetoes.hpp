#pragma once
// Orders a line's checked options so a checked clip plays before the line's checked stills, and
// takes unwanted or child-showing footage out of every line of a video at once: checks of one
// picture disagree from line to line, and one verdict is enough. What the customer pinned to a
// line is never vetoed.
#include "durvex/shot_record.hpp"

#include <vector>

namespace kestrio::durvex::matcher {
struct Pick;
}

namespace kestrio::durvex::build {

// The options in playing order: the best clip first, or second behind an exact still when the
// clip is not exact, behind any lead when the clip is general footage, and never before a quoted
// page that leads. Returns the same options, reordered or as given.
std::vector<Json> moving_first(const std::vector<Json>& options);

// Marks "wrong" (keeping the old level under "unwanted") every checked exact or close option the
// channel doesn't want under its line, and gives a vetoed option its level back once it is wanted
// again. Returns how many options it vetoed.
int unwanted_anywhere(PlanMatcher& m, std::vector<matcher::Pick>& picks);

// Marks "wrong" every unpinned option of footage that any line's check, or this project before,
// said shows a child, and records new keys in the project's child flags. Returns how many pieces
// of footage it put out.
int no_kids_anywhere(PlanMatcher& m, std::vector<matcher::Pick>& picks);

}  // namespace kestrio::durvex::build
