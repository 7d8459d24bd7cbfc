#pragma once
// picks.json in a long-form project folder: the footage choice of every beat, as the footage
// search made it and as the customer and the review tools changed it since. These two functions
// are its only reader and writer.
#include "core/project.hpp"
#include "durvex/match_records.hpp"

#include <string>
#include <vector>

namespace kestrio::durvex::build {

// The project's picks in file order. A missing file, or one that is not UTF-8, not JSON or not a
// list, reads as no picks. One record that is no valid Pick is skipped and noted in the
// diagnostics log, so one damaged record never hides (and a later save never erases) the
// customer's other picks. Operating-system errors (the path is a folder, no permission) reach
// the caller.
std::vector<matcher::Pick> load_picks(const core::project::Project& project);
// Replaces picks.json with `picks`, in their order: every record with all its fields, one blank
// per level, non-ASCII as \u escapes, written to picks.json.tmp and renamed over the file in one
// step. A failed write leaves the previous file whole and reaches the caller.
void save_picks(const core::project::Project& project, const std::vector<matcher::Pick>& picks);

// A picks mode as the footage search compares it: every "/director" followed by digits becomes
// "/director", so a new footage director version alone makes no saved pick stale.
std::string mode_key(const std::string& mode);

}  // namespace kestrio::durvex::build
