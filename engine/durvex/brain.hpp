#pragma once
// What a channel's brain has learned about how the channel writes, read for the script writer and
// the voice check: the reference videos of its brain.json, the writing guidelines, the parts of the
// combined style profile that writing reads (the script measures with the best openings, and the
// video shape), and all of it as a writing style. Learning references and writing the guidelines
// belong to the Channels screen; this module only reads.
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/json_text.hpp"
#include "durvex/styles.hpp"

namespace kestrio::durvex::brain {

using base::Json;

// Performance weights: a winner doubles; every weight lies between PERF_MIN and PERF_MAX.
inline constexpr double WINNER = 2.0;
inline constexpr double PERF_MIN = 0.4;
inline constexpr double PERF_MAX = 3.0;

// The channel's brain folder: "<slug>.brain" in the channels folder. Only forms the path.
std::filesystem::path folder(const std::string& channel);
// The brain's reference records, in stored order, read afresh; none when brain.json is missing or
// can't be read.
std::vector<Json> load(const std::string& channel);
// The My Media ids of the channel's own reference videos (the references marked `own`), whose
// shots the channel's builds favour.
std::set<std::string> media_ids(const std::string& channel);
// The brain's writing guidelines ({voice, tone, hook_formula, structure, phrases, notes, ...}), or
// an empty object when none are written or brain.json can't be read.
Json guidelines(const std::string& channel);
// How much each reference counts beyond its length, from its views and average percentage viewed
// against the medians of `refs` and whether it is a winner; clamped and rounded to 3 places.
std::vector<double> perf_weights(const std::vector<Json>& refs);
// The writing side of the channel's combined style profile: {"shape"} when the references' shapes
// combine to something, {"script": {wpm, sentence_words, questions_per_min, you_per_min, openings,
// opening}} when a usable reference has a measured script; each average weighted by the
// reference's length (at least one second) times its performance weight. A reference is usable
// when its profile holds editing measures.
Json writing_profile(const std::vector<Json>& refs);
// The brain as a writing style for the writer, or nothing when it has nothing to say (no brain.json,
// or no notes and none of voice, tone, hook formula, audience and avoid in the guidelines).
std::optional<styles::Style> writing_style(const std::string& channel);

}  // namespace kestrio::durvex::brain
