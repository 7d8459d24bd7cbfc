#pragma once
// Narration lines recorded once per wording and voice. Each line's recording is kept in the
// project's media/voice/ folder under a name made from the words the voice reads, the voice
// provider and its public settings, so a rebuild, a voice changed back, or the editor re-voicing
// one line finds work that was already paid for. Changing an API key keeps every name.
#include "base/cancel.hpp"
#include "core/project.hpp"
#include "durvex/build.hpp"
#include "providers/base/base.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kestrio::durvex::build {

// The provider entry's settings without the provider's secret fields, in the config's own order.
// KeyError for an id that is no registered provider.
Json public_config(const Json& entry);

// The line as the voice reads it: the spoken form for the project's channel (years and decimals in
// words, the channel's respelled words). Any failure gives the line as written: a build never
// stops over it.
std::string spoken(const core::project::Project& project, const std::string& text);

// The cache file of one line: <project>/media/voice/<beat id>_<key>.wav, the key being the first
// 12 hex digits of the SHA-1 of the JSON text of [spoken text, provider id, public config]
// (sorted keys, ASCII escapes, ", " and ": "). Nothing is created or tested.
std::filesystem::path voice_path(const core::project::Project& project, const std::string& beat_id,
                                 const std::string& text, const Json& entry);

// A recording's integrated loudness in LUFS from FFmpeg's EBU R128 meter, or nothing for silence
// (no reading, or -70 LUFS or lower). An unreadable file is the runner's RenderError.
std::optional<double> loudness(const std::filesystem::path& path);

// Brings the presenter's own clips (the lines whose beat id is a key of `own`) to the loudness of
// the voice lines around them: the target is the median of up to six voice lines spread over the
// video, rounded to a whole LUFS; each clip gets a fixed gain (at most 20 dB either way) and a
// peak limiter in a copy beside its sound file, "<name>_lv<target>.wav", reused when it exists.
// Only the presenter lines' `path` changes. Silent clips are left as they are; nothing changes
// without a voice line that has sound. A RenderError stops at that clip and reaches the caller.
void level_own(std::vector<Voiced>& out, const std::map<std::string, std::string>& own);

// The narration cut from the customer's own recording: one Voiced per line of `beats` (the script's
// lines with any re-voiced wording), back to back with no pause added (the recording's pauses are
// inside the cuts), each starting at the sum of the lines before it to the millisecond. The own
// recording's OwnVoiceError (script lines missing from the recording) reaches the caller.
std::vector<Voiced> recorded(const core::project::Project& project, const script::Script& sc,
                             const std::vector<script::Beat>& beats);

// Whether a recording has no sound: a 16-bit PCM WAV whose largest absolute sample (all channels
// together) is 32 or less, or that has no samples. A missing file is silent; a file that can't be
// read as 16-bit PCM is judged by loudness() (not silent when the measurement itself fails).
bool silent(const std::filesystem::path& path);

// Records one line with the voice provider unless its cache file already holds a recording with
// sound (a silent cached file is deleted and recorded again). An unreadable answer (BadResponse)
// is asked for once more; every other provider error, cancellation included, reaches the caller.
// A recording that comes back silent is deleted and refused with ProviderError "The voice came
// back silent for the line "<first 60 characters>"". A paid line leaves one "voice" spend row,
// estimated on the spoken text. `prov` is an instance already made for the entry, if any.
std::filesystem::path voice_line(const core::project::Project& project, const std::string& beat_id,
                                 const std::string& text, const Json& entry,
                                 providers::Provider* prov = nullptr, const base::CancelToken* cancel = nullptr);

// How `voice` reports and stops: `progress` hears the stage's own fraction after every line,
// `cancel` is tested before every line and inside each recording, `seed` (the project seed) gives
// the video's own pauses, `log` hears one line per line that is recorded rather than reused, and
// `own` holds the presenter's own recordings by beat id (those lines are never sent to the voice).
struct VoiceRun {
  std::function<void(double)> progress;
  const base::CancelToken* cancel = nullptr;
  std::optional<std::uint64_t> seed;
  base::LogFn log;
  std::map<std::string, std::string> own;
};

// Records (or finds in the line cache) every beat with the voice of `entry`, in order, takes the
// presenter's recording for a beat of `own` and levels those to the voice (a failure to level is
// logged and the clips are used as they are), and lays the lines out: each starts where the one before ended plus its pause_after, the gap, and the
// chapter extra before a new section or else the sentence extra after a finished sentence. The
// pauses come from pacing(seed); without a seed the gap is BEAT_GAP and there are no extras.
// A cancelled job (also during a recording) raises base::Cancelled; recorded lines stay saved.
std::vector<Voiced> voice(const core::project::Project& project, const std::vector<script::Beat>& beats,
                          const Json& entry, const VoiceRun& run = {});

// Whether a narration line ends a sentence: after trailing white space and closing quotes or
// parentheses (" ” ' )), its last character is ".", "?" or "!".
bool ends_sentence(const std::string& text);

// Runs `speak` with the main voice `vo`; when a provider error (not a cancellation) stops it and
// the profile has a backup voice, logs why, calls `restart` and records the whole narration again
// with the backup, so one voice carries the video. Without a backup the main voice's error
// propagates; so does every failure of the second run and every error that is not a provider's.
std::vector<Voiced> speak_with_backup(const Json& vo, const std::function<std::vector<Voiced>(const Json&)>& speak,
                                      const base::LogFn& log = {}, const std::function<void()>& restart = {});

// Where the last recorded line's sound ends: the largest start + duration; 0 for no lines.
double narration_end(const std::vector<Voiced>& voiced);

}  // namespace kestrio::durvex::build
