#pragma once
// Caption words in the script's own spelling with the times a transcription measured. A
// transcription writes what it heard ("Saturn V", "1969", an extra "um"); captions show what the
// customer wrote. Matching words keep their measured times, differing stretches share the time of
// what was heard in proportion to their letters, and missed words are fitted into the gaps.
#include "base/json_text.hpp"
#include "render/timeline.hpp"

#include <optional>
#include <string>
#include <vector>

namespace kestrio::durvex::align {

using base::Json;

// A word's comparison form: lower-cased, keeping only letters, numerals and "_".
std::string norm(const std::string& w);

// Shares the span from `s` to `e` between `words` in order, in proportion to the letters of each
// word's normal form (at least 2). Spans follow each other without gap; times are not rounded.
std::vector<render::Word> spread(const std::vector<std::string>& words, double s, double e);

// One timed entry per script word (in script order, spelled as written) from the heard words
// ({"w", "s", "e"} objects; a missing key is a KeyError). Without `end` the span ends where the
// last heard word ends, or 0.4 s per script word after `start` when nothing was heard. Starts
// never decrease and stay within start..end; each word lasts at least 0.04 s; times in ms.
std::vector<render::Word> align(const std::vector<std::string>& script_words, const std::vector<Json>& heard,
                                double start = 0, std::optional<double> end = std::nullopt);

}  // namespace kestrio::durvex::align
