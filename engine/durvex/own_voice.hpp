#pragma once
// The customer's own narration recording of a project. The customer reads the approved script
// aloud and chooses the file; it is converted into the project (media/own_voice/<hash>.wav, one
// channel, 48 kHz, 16-bit), transcribed once (<hash>.words.json beside it), matched to the script
// line by line, and cut at the quietest moment of the pauses, with false starts left out. A line
// that isn't in the recording stops the build with its words rather than leaving a gap.
//
// project.json's "own_voice" record {"file", "name", "duration"} is in force only while its copy
// exists in media/own_voice; only the copy's own name counts, so the record can't point a build at
// a file elsewhere.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/cancel.hpp"
#include "base/errors.hpp"
#include "base/json_text.hpp"
#include "core/project.hpp"
#include "durvex/script.hpp"

namespace kestrio::durvex::own_voice {

using base::Json;

inline constexpr int RATE = 48000;       // samples per second of the copy and of every cut
inline constexpr double LEAD = 0.15;     // seconds kept before the first line's first word
inline constexpr double TAIL = 0.35;     // seconds kept after the last word; most pause kept by left-out words
inline constexpr int ASIDE = 3;          // unscripted words between two lines that belong to neither
inline constexpr double MISSING = 0.3;   // share of a line's words that must be heard for it to count
inline constexpr double DIFFERENT = 0.5; // below this share said word for word, a line is said differently

// The own recording's one error, with one sentence for the customer.
class OwnVoiceError : public base::ValueError {
 public:
  using base::ValueError::ValueError;
  const char* kind() const noexcept override { return "OwnVoiceError"; }
};

// media/own_voice of the project (not created).
std::filesystem::path folder(const core::project::Project& project);
// The "own_voice" record when it is in force, read from project.json on every call.
std::optional<Json> saved(const core::project::Project& project);
// The project is narrated from the customer's recording. An unreadable project.json propagates.
bool active(const core::project::Project& project);

// Copies the recording at `path` into the project (converted), transcribes it with the
// transcription stack entry `transcriber` unless that copy was transcribed before, and records it
// as the project's narration. OwnVoiceError for a file that isn't there, has no readable sound, or
// in which no words are heard (project.json untouched then); conversion and transcription failures
// pass. `cancel` is honoured during the conversion.
void attach(const core::project::Project& project, const std::string& path, const Json& transcriber,
            const base::StageProgressFn& progress = {}, const base::CancelToken* cancel = nullptr);
// Back to the voice service: the record is removed (project.json saved either way); the recordings
// stay in the project folder.
void clear(const core::project::Project& project);

// Where a script line is in the heard words.
struct Match {
  std::optional<std::size_t> first;  // index of the line's first heard word; none when not recorded
  std::optional<std::size_t> last;
  double heard = 0.0;  // heard words belonging to the line over its word count, at most 1
  double same = 0.0;   // script words heard word for word over its word count
  bool operator==(const Match&) const = default;
};

// The match of every line (in order) against the heard words ({"w", ...} in spoken order): the
// script's words aligned to the heard words by longest common runs, unscripted words between
// lost script words spread over them, asides of ASIDE or more words between lines left out.
std::vector<Match> match(const std::vector<std::string>& lines, const std::vector<Json>& heard);
// The match of the recording in force (`record`) against the lines, kept for the 16 most recently
// used word files, modification times and wordings. A missing or broken word file throws.
std::vector<Match> matched(const core::project::Project& project, const Json& record,
                           const std::vector<std::string>& lines);
// What the Build step shows: {"name", "duration", "lines", "missing", "different"}, or null when
// the project has no recording in force.
Json view(const core::project::Project& project, const std::optional<script::Script>& sc);
// The file of the newest re-voicing of the beat in the timeline editor when it was made for this
// wording and still exists; none otherwise.
std::optional<std::string> edited(const core::project::Project& project, const std::string& beat_id,
                                  const std::string& text);

// A cut time in seconds between `lo` and `hi` over the recording's 16-bit samples: the middle of
// the quietest 10 ms frame (never the window's first or last frame), or with `edge` -1 / 1 the
// start / end of the quiet stretch around it; the middle of lo and hi with fewer than 3 frames.
double quiet(const std::vector<std::int16_t>& x, double lo, double hi, int edge = 0);

// One narration file and its seconds per line of `beats` (the script's lines, with the wording of
// lines re-voiced in the editor), cut from the recording into the project's media/voice; an
// existing cut is reused. OwnVoiceError naming up to three missing lines when the recording lacks
// script lines.
std::vector<std::pair<std::string, double>> voice(const core::project::Project& project, const script::Script& sc,
                                                  const std::vector<script::Beat>& beats);

}  // namespace kestrio::durvex::own_voice
