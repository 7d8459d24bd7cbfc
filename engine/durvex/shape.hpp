#pragma once
// A channel's video shape: how long the hook runs, how often a new section or turn comes, how long
// the ending runs, how the cutting speeds up and slows down, and how the videos are built. Each
// reference video has its own; `combine` makes the channel's from all of them, and `as_notes`
// words it for the script writer.
#include <string>
#include <vector>

#include "base/json_text.hpp"

namespace kestrio::durvex::shape {

using base::Json;

// Points of a cutting-pace curve, one per tenth of the video.
inline constexpr int TENTHS = 10;

// One shape from many: the weighted means of the curve and the three lengths, each over the shapes
// that hold it, and the pattern and parts of the heaviest shape with a pattern. Shapes and weights
// pair by position (extra entries of the longer list are ignored); missing and empty shapes take
// no part. An empty object when nothing fed it.
Json combine(const std::vector<Json>& shapes, const std::vector<double>& weights);
// Seconds as shown: below 90 s the whole seconds ("24 s"), else minutes to one place ("1.5 min").
std::string mins(double s);
// The structure to follow for the script writer, in seconds and (when `wpm` is given and not 0) in
// words at that pace; "" when the shape has nothing to say.
std::string as_notes(const Json& shape, double wpm = 0);

}  // namespace kestrio::durvex::shape
