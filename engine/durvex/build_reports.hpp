#pragma once
// The build's reports to the job log between its stages: how often footage repeats in the video,
// what the footage rules did for lines about named people, and how many options the era, place
// and model fence left out. Nothing here writes a file.
#include <string>
#include <vector>

#include "base/cancel.hpp"
#include "durvex/match_records.hpp"
#include "durvex/match_search.hpp"
#include "durvex/shot_record.hpp"

namespace kestrio::durvex::build {

// The reuse line, counted per variety key over the planned shots (colour frames, graphics, shots
// without footage, source-page clips and name cards left out): "Reuse: every clip and photo plays
// once (<n> in all)", or the number of pieces, how many play twice, and up to three of those that
// had to play more often, most played first.
std::string reuse_report(const std::vector<std::vector<Shot>>& shots_per_beat);

// Up to two lines: how many lines about a named person show a real photo or footage (and whose
// lines stand in with a name card), then how many options the matcher's fence left out, with up
// to three examples. Picks and shot lists pair by position; nothing to report writes nothing.
void log_people_and_fences(const std::vector<matcher::Pick>& picks, const std::vector<std::vector<Shot>>& shots,
                           const matcher::Matcher& m, const base::LogFn& log);

}  // namespace kestrio::durvex::build
