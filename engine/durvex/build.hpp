#pragma once
// The long-form build: approved script -> narration -> captions -> footage -> timeline -> finished
// MP4, every stage cached so that changing one beat and rebuilding redoes only that beat. This
// header holds the build's shared records (the options a customer chose for one build, its one
// customer-facing failure, a recorded narration line, the progress weights) and the per-video
// choices made from the project seed, the canvas and the caption layout. The tuning values and
// word lists are in build_settings.hpp.
#include "base/errors.hpp"
#include "base/record.hpp"
#include "core/project.hpp"
#include "durvex/script.hpp"
#include "render/timeline.hpp"

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace kestrio::durvex::build {

using base::Json;

// The three frame shapes, in the order the Build page offers them.
inline const std::array<std::string, 3> ASPECTS = {"16:9", "9:16", "1:1"};

// What the customer chose for one build (the Build page's settings). Made through `from`, which
// validates the values and remembers which fields were given.
struct BuildOptions {
  std::string aspect = "16:9";
  int height = 1080;
  int fps = 30;
  std::string encode = "best";
  bool captions = true;
  std::optional<std::string> music;
  bool music_auto = false;
  std::optional<std::string> music_folder;
  std::optional<double> music_gain_db;
  bool allow_over_cap = false;
  double max_shot = 7.0;
  bool refind = false;
  bool check_shots = true;
  std::string accuracy = "standard";
  bool spec_cards = true;
  bool prefer_my_clips = true;
  bool prefer_video = true;
  bool only_my_clips = false;
  bool graphics = false;
  std::vector<std::string> page_links;
  bool research_pages = false;
  bool source_pages = true;
  bool stop_before_render = false;
  std::string text_amount = "some";
  std::string sound_effects = "auto";

  // The fields the maker gave explicitly (not part of the stored record).
  std::set<std::string> given;

  // Options from field names and values. Keys that are no field are dropped; a value of the wrong
  // type or outside a field's listed values is refused with a RecordError naming the field. A
  // whole number given as text ("1080") is read as that integer in the integer fields. Page links
  // are kept only when they are http or https links, without repeats.
  static BuildOptions from(const Json& fields);
  // The request's options laid over the options saved with the project: every key of the request
  // replaces the saved one, saved keys the request lacks stay. Either may be null.
  static BuildOptions over(const Json& saved, const Json& request);

  // Whether the maker gave field `key` explicitly.
  bool was_given(const std::string& key) const { return given.count(key) > 0; }
  // All 25 fields as a JSON object, in their order.
  Json dump() const;
  // The fields kept with a project's plan: all but the one-build choices `refind` and
  // `allow_over_cap`.
  Json saved() const;
};

// The one failure of the build and of build requests that carries a sentence for the customer: a
// job that ends with it fails with the sentence as a warning, a request answers 400 with it.
class BuildError : public base::RuntimeError {
 public:
  using base::RuntimeError::RuntimeError;
  const char* kind() const noexcept override { return "BuildError"; }
  bool expected() const noexcept override { return true; }
};

// One recorded narration line.
struct Voiced {
  script::Beat beat;
  std::string path;       // the recording
  double duration = 0.0;  // seconds
  double start = 0.0;     // seconds from the start of the narration
  std::vector<render::Word> words;  // word timings, filled in by caption timing
};

// A stage's progress: the stage key and the stage's own fraction, 0 to 1.
using Progress = std::function<void(const std::string& stage, double fraction)>;

// The share of the build job's progress each stage owns, in stage order; together 1.0.
inline const std::array<std::pair<const char*, double>, 4> WEIGHTS = {{
    {"voice", 0.2}, {"captions", 0.08}, {"footage", 0.27}, {"render", 0.45}}};

// Turns stage fractions into the job's fraction: each stage's latest fraction (also when lower
// than before, as when the backup voice starts the narration again) weighted by WEIGHTS, summed
// and rounded to 4 places, handed to `on_progress` with the stage. An unknown stage key is a
// programming error (std::invalid_argument). Safe to call from several threads at once (the
// renderer's workers report through it): each report sets and sums under one lock.
class BuildProgress {
 public:
  explicit BuildProgress(Progress on_progress = {});
  // Reports stage `stage` at its own fraction `f`; returns the job's fraction.
  double operator()(const std::string& stage, double f);
  double total() const;

 private:
  double sum() const;

  Progress on_progress_;
  mutable std::mutex mutex_;
  std::map<std::string, double, std::less<>> done_;
};

// A count for the build log: the number, a blank and the noun, with "s" added unless the count is
// 1 ("1 line", "3 lines", "0 lines").
std::string counted(std::size_t n, const std::string& noun);

// ---- Per-video variations from the project seed ----

// A Ken Burns move: Motion field name -> value ("start_zoom", "end_zoom", and "start_x"/"end_x" or
// "start_y"/"end_y" where the move pans).
using Move = std::map<std::string, double>;

struct Pacing {
  double gap = 0;      // pause after every line
  double stop = 0;     // extra pause after a line that ends a sentence
  double chapter = 0;  // extra pause before a line that opens a new chapter
};

struct Rhythm {
  std::string style;        // the chapter change's transition style, one of SECTION_STYLES
  double fade = 0;          // its length in seconds
  std::vector<Move> moves;  // the five preset moves, scaled and shuffled for this video
};

// The project's seed: the first four bytes of the SHA-1 of its id's text (of its folder's path
// when the record has no id or an empty one), big-endian. Errors reading project.json reach the
// caller.
std::uint32_t project_seed(const core::project::Project& project);
// The narration's pauses for a seed.
Pacing pacing(std::uint64_t seed);
// The chapter change and the photo moves for a seed.
Rhythm rhythm(std::uint64_t seed);
// `preset` sized to a hold of `seconds`: holds past KB_PACE stretch the zoom change in proportion,
// up to 2.5 times. The result always has both zoom keys.
Move kb_move(const Move& preset, double seconds);

// ---- Canvas and caption layout ----

// The output frame for the options' aspect, short side (rounded down to even) and frame rate.
// Throws RecordError when the frame is outside what a Canvas accepts, KeyError for an unknown
// aspect.
render::Canvas canvas(const BuildOptions& o);
// Sets the caption size, words per chunk, margin and outline of `st` for the options' format,
// scaled from their values at a 1080-pixel short side. Changes nothing when canvas() throws.
void caption_layout(const BuildOptions& o, render::CaptionStyle& st);

}  // namespace kestrio::durvex::build

namespace kestrio::base {
template <>
const RecordSpec<durvex::build::BuildOptions>& record_spec<durvex::build::BuildOptions>();
}  // namespace kestrio::base
