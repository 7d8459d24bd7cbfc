#pragma once
// Which stretch of a video plays once a planner has chosen it: a reuse goes on where the last use
// ended, a video the customer loaded for the channel plays at most the channel's clip length at a
// time, a stretch does not start just before or end just after a hard cut, and a clip that
// freezes is cut soon after.
#include "durvex/shot_record.hpp"
#include "durvex/shots_ledger.hpp"
#include "render/ffrun.hpp"

#include <string>
#include <vector>

namespace kestrio::durvex::build {

// The moment of candidate `c` for `want` seconds: the matcher's moment, resumed where the video's
// last use ended (with a ledger), held to the channel cap, and with its edges moved off hard cuts
// when `edges`.
Moment fetch_moment(PlanMatcher& m, const Json& c, double want, Uses* uses, bool edges = true);
// The footage of candidate `c` for a shot of `want` seconds, with its file's media information in
// `info`: a still's file (available without limit), or a clip's moment from fetch_moment. Throws
// when nothing can play: no footage left after the start point, or no picture in the file.
Moment fetch_footage(PlanMatcher& m, const Json& c, double want, Uses* uses, bool edges,
                     render::ffrun::MediaInfo& info);
// The matcher's moment, or with a ledger the one that goes on where the last use ended.
Moment moment(PlanMatcher& m, const Json& c, double want, Uses* uses);
// The channel's clip length for a My Media video loaded for it; 0.0 (no limit) for anything else.
double clip_cap(const PlanMatcher& m, const Json& c);
// Splits every shot that plays a loaded video longer than the channel allows into pieces from
// later parts of the same file; `holes` (parallel marks) gets one copy of a split shot's mark per
// new piece. Returns how many shots were split.
int cap_loaded(std::vector<std::vector<Shot>>& shots_per_beat, const PlanMatcher& m,
               std::vector<std::vector<bool>>* holes = nullptr);
// The hard cuts of a stretch of a video, in seconds from `start`; empty when it can't be scanned.
// Each stretch is scanned once per process.
std::vector<double> cuts_in(const std::string& path, double start, double seconds);
// (src_in, avail) moved past a hard cut just after the start and ended before one just before the
// end of the wanted stretch.
std::pair<double, double> clean_edges(const std::string& path, double src_in, double avail, double want);
// The seconds a clip plays when its picture freezes: shortly after the freeze, never below a short
// look.
double trim_freeze(const std::string& path, double src_in, double take);

namespace detail {
// The FFmpeg arguments (after the program) of a hard-cut scan.
std::vector<std::string> cut_scan_args(const std::string& path, double start, double seconds);
// How many scans have run (not answered from the cache), for tests.
int cut_scans();
}  // namespace detail

}  // namespace kestrio::durvex::build
