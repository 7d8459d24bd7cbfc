#pragma once
// Readers of a channel's video shape (how long the hook runs, how often a new section comes, how
// the ending lands, and how the cutting speeds up and slows down from start to finish): the pace
// factor the build stretches each line's shots by, and two texts. Pure functions of their
// arguments; a missing piece drops its clause or gives the neutral factor.
#include <string>

#include "base/json_text.hpp"

namespace kestrio::planner::shape {

using Json = base::Json;

inline constexpr int TENTHS = 10;  // points of a pace curve, one per tenth of the video
inline constexpr double BUILD_MIN = 0.6;
inline constexpr double BUILD_MAX = 1.6;

// How much longer (above 1) or shorter (below 1) shots run at `frac` (0 to 1) of the video: the
// curve's value for that tenth (no interpolation), held to BUILD_MIN..BUILD_MAX; 1.0 unless the
// shape's "curve" holds exactly TENTHS values.
double pace_factor(const Json& shape, double frac);

// Seconds as both texts show them: "24 s" below 90 s, else minutes with one decimal ("1.5 min").
std::string mins(double s);

// "hook 24 s; a new section about every 1.6 min; ending 40 s; cuts fastest early, slowest late";
// "" when the shape has nothing to say.
std::string describe(const Json& shape);

// The script writer's structure notes, with word counts at `wpm` words a minute (none for 0);
// "" when the shape has nothing to say.
std::string as_notes(const Json& shape, double wpm);

}  // namespace kestrio::planner::shape
