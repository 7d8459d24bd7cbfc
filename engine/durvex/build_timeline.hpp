#pragma once
// The render timeline of a long-form video, made from the recorded lines and the shots planned
// for each: one sequential picture track with fits, photo moves and fades, and the narration,
// caption and music tracks, the beats, the canvas and the caption layout. Pure: the same inputs
// and seed always give the same timeline.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "durvex/build.hpp"
#include "durvex/shot_record.hpp"
#include "render/timeline.hpp"

namespace kestrio::durvex::build {

// The colour of a plain colour shot.
inline constexpr const char* FILLER_COLOR = "#0b0d10";
// Shape difference above which a picture is shown whole over its own blurred backdrop.
inline constexpr double FIT_THRESHOLD = 0.35;

// `voiced` and `shots_per_beat` in step (extra entries of the longer list are ignored);
// `mix_music` the music bed or none; `total` the video's full length. Records the timeline
// refuses (a shot of no length, a picture without an asset) fail with their RecordError.
render::Timeline timeline(const std::vector<Voiced>& voiced, const std::vector<std::vector<Shot>>& shots_per_beat,
                          const BuildOptions& o, const std::optional<std::string>& mix_music, double total,
                          std::uint64_t project_seed);

}  // namespace kestrio::durvex::build
