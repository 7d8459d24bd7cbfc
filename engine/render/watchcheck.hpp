#pragma once
// How much a video's picture moves and how its sound behaves, read the same way for a source clip
// the planners are about to place and for the finished video after the render. The picture is read
// as tiny grey frames twice a second; two neighbouring frames whose mean grey difference is under
// STILL_DIFF count as still. The sound is read as a level four times a second.
//
// FFmpeg runs through the one process runner with a time-out; nothing here keeps state, so any
// thread may call at any time.
//
// After a render the check also reads the render timeline the video was made from (what share is
// graphics on a plain backdrop, moving footage, the customer's own photos, which clips come back),
// turns every measure into notes and a score out of 100, and saves the record as
// "watchability.json" in the project folder.
#include <array>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/cancel.hpp"
#include <nlohmann/json.hpp>

#include "base/json_text.hpp"

namespace kestrio::core::project {
class Project;
}

namespace kestrio::render::watchcheck {

using Json = base::Json;

inline constexpr int FPS = 2;               // frame samples per second
inline constexpr int W = 64;                // frame sample width
inline constexpr int H = 36;                // frame sample height
inline constexpr double STILL_DIFF = 1.6;   // mean grey difference under which two frames are still

inline constexpr int RATE = 8000;           // sound samples per second, mono
inline constexpr double WIN = 0.25;         // seconds of sound per level reading
inline constexpr double SILENT_DB = -50.0;  // a reading below this is quiet
inline constexpr double SILENT_SECONDS = 1.5;
inline constexpr double JUMP_DB = 9.0;
inline constexpr double LOUDER_DB = 4.0;

// Frame samples in time order: each H x W grey values (0..255) as floats, row by row.
using Frames = std::vector<std::vector<float>>;

// The frame samples of the whole video. A file FFmpeg can't decode gives few or no frames; a
// missing FFmpeg (MissingTool), a failed start and the 600 s time-out reach the caller.
Frames samples(const std::string& video);

// The share (0..1) of still pairs among the pair differences of the stretch of `seconds` from
// `start`. 0.0 when the stretch gives fewer than 3 frames or can't be read at all.
double still_share(const std::string& path, double start, double seconds);

// Seconds (in steps of 0.5) from `start` that play before the picture holds still for `freeze`
// seconds or more; none when it never does, when the stretch is too short to measure or can't be
// read.
std::optional<double> moving_seconds(const std::string& path, double start, double seconds, double freeze = 2.0);

// The maximal runs of true flags of at least `min_len`, as (start, end) with end exclusive.
std::vector<std::pair<std::size_t, std::size_t>> runs(const std::vector<bool>& mask, std::size_t min_len);

// The sound level of every whole WIN window of the video in dB full scale (-180 for digital
// silence); empty when the video has no sound. Failures to run FFmpeg reach the caller.
std::vector<float> levels(const std::string& video);

// The silences and volume jumps a viewer hears.
struct Sound {
  std::vector<std::pair<double, double>> silence;  // [start, end], one decimal
  std::vector<std::pair<double, double>> jumps;    // [second, rise in dB], one decimal
};
Sound sound(const std::vector<float>& levels);

// ---- The render timeline ----

// Endings of an asset id (compared in lower case) that make a timeline item moving footage.
inline constexpr std::array<std::string_view, 5> VIDEO_EXT{".mp4", ".mov", ".webm", ".mkv", ".m4v"};
inline constexpr int OWN_AGAIN = 2;  // showings of one of the customer's photos before it counts as a repeat

using Span = std::pair<double, double>;
using AssetSet = std::set<std::string>;

// Whether the item's asset comes from My Media ("my_media:..."); any item shape is accepted.
bool is_own(const Json& item);
// Whether the item is a graphic shot with a drawn map layer; any item shape is accepted.
bool is_map(const Json& item);

// The (start, end) of every Ken Burns photo and drawn map on the video track, in track order: they
// move too slowly for the frame difference to show it. A null timeline gives none.
std::vector<Span> moving_photo_spans(const Json& timeline);

// The timeline's My Media items that are the customer's own pictures: neither stock the customer
// confirmed with its stock licence nor clips kept from earlier videos. When My Media or the
// kept-footage index can't be read, every My Media item counts as own.
AssetSet own_assets(const Json& timeline);

// {plain_share, graphics_share, moving_footage_share, longest_without_moving_footage,
// own_photo_share, repeated_clips, repeats} of a stored timeline. With no `own` set, every My Media
// photo counts as own. An item without readable times throws.
Json timeline_stats(const Json& timeline, const std::optional<AssetSet>& own = std::nullopt);

// ---- Score and report ----

inline constexpr double STATIC_SECONDS = 4.0;   // shortest static stretch
inline constexpr double BLACK = 10.0;           // a frame darker than this on average ...
inline constexpr double BLACK_PEAK = 60.0;      // ... and with its 98th percentile below this is black
inline constexpr double OWN_PHOTOS = 0.3;       // own-photo share from which few moving clips are fair
inline constexpr int PHOTO_ERA_BEFORE = 1925;   // an era ending before this is before film was common

// The most each kind of problem may cost, in the order the tally lists them.
inline constexpr std::array<std::pair<std::string_view, double>, 9> CAPS{{{"static", 30},
                                                                          {"black", 16},
                                                                          {"still", 15},
                                                                          {"plain", 20},
                                                                          {"footage", 15},
                                                                          {"run", 10},
                                                                          {"repeat", 12},
                                                                          {"silence", 20},
                                                                          {"jump", 8}}};

// "m:ss" of a number of seconds: 75.5 gives "1:15", 725 gives "12:05".
std::string clock(double s);

// The watchability record of a finished video: {score, notes, static, black, silence, jumps,
// still_share, duration} and, with a timeline, the keys of timeline_stats. A video with fewer than
// two frame samples gives {score 0, one note, static [], black []}. FFmpeg time-outs and malformed
// timelines reach the caller.
Json check(const std::string& video, const Json& timeline = nullptr, bool photo_era = false,
           const std::optional<AssetSet>& own = std::nullopt);

// The years a piece of text names, or nothing; the long-form build hands in its own reader of eras.
using EraReader = std::function<std::optional<std::pair<int, int>>(const std::string&)>;

// Whether the project's footage plan sets the story before film was common: at least five dated
// beats and most of them ending before PHOTO_ERA_BEFORE. Any failure gives false.
bool photo_era(const core::project::Project& project, const EraReader& era);

// Runs the check on the project's export, saves "watchability.json" in the project folder, logs
// the score line and returns the record; any failure is logged as one "Couldn't run the
// watchability check (...)" line and gives null.
Json run_for(const core::project::Project& project, const std::string& video, const base::LogFn& log, const EraReader& era);

namespace detail {
// The record of `frames` and the already measured sound (check without FFmpeg).
Json report(const Frames& frames, const Sound& heard, const Json& timeline, bool photo_era,
            const std::optional<AssetSet>& own);
// Raw gray bytes from FFmpeg as frames; an incomplete last frame is dropped.
Frames frames_of(const std::string& bytes);
// The mean absolute difference of each neighbouring pair of frames.
std::vector<double> pair_diffs(const Frames& frames);
// The FFmpeg arguments (after the program) that read the stretch as frame samples.
std::vector<std::string> stretch_args(const std::string& path, double start, double seconds);
// The levels of raw little-endian 32-bit float mono samples.
std::vector<float> levels_of(const std::string& bytes);
}  // namespace detail

}  // namespace kestrio::render::watchcheck
