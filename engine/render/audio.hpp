#pragma once
// The sound of every video: narration, music, the kept sound of clips and sound effects joined into
// one 48000 Hz stereo track, music and effects lowered while the narration speaks, and the whole
// brought to the timeline's loudness target in a measured second pass with a peak limiter. FFmpeg
// does all audio work; this module writes its filter graphs and reads its analysis output.
//
// Every file written here is WAV with signed 24-bit little-endian PCM, 48000 Hz, stereo, exactly the
// requested length. A finished mix is cached in the work folder under a key of all its inputs.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json_text.hpp"
#include "render/ffrun.hpp"
#include "render/timeline.hpp"

namespace kestrio::render::audio {

using base::Json;

inline constexpr int RATE = 48000;
inline constexpr double SPEECH_GAP = 0.6;     // speech closer than this is joined into one interval
inline constexpr double DUCK_ATTACK = 0.15;   // the duck reaches full depth this long before speech
inline constexpr double DUCK_RELEASE = 0.45;  // and returns to 0 dB this long after it

// One audio input of a premix; callers build it positionally, so the field order is fixed.
struct Src {
  std::string path;
  double start = 0;     // where the sound begins on the output's time line
  double duration = 0;  // how long it sounds there
  double source_in = 0;
  double gain_db = 0;
  double fade_in = 0;
  double fade_out = 0;
  bool loop = false;
  double speed = 1.0;  // 0 counts as 1.0
};

using Interval = std::pair<double, double>;

// One source's filter chain, reading input `i` and named `label`.
std::string chain(int i, const Src& s, const std::string& label);
// Appends the bus that sums `labels` into `name`.
void bus(std::vector<std::string>& chains, const std::vector<std::string>& labels, const std::string& name);

// FFmpeg's arguments (no program, no runner options) that render the premix of the groups into
// `out`, `total` seconds long. `duck_expr` and `sfx_duck` are volume expressions for the music and
// sound-effect groups (empty: none).
std::vector<std::string> premix_command(const std::vector<Src>& voice, const std::vector<Src>& music,
                                        const std::vector<Src>& clips, const Mix& mix, double total,
                                        const std::string& out, const std::string& duck_expr = "",
                                        const std::vector<Src>& sfx = {}, const std::string& sfx_duck = "");

// The speech of a narration-only file, from FFmpeg's silence detection.
std::vector<Interval> speech_intervals(const std::string& voice_wav, double total);

// A volume expression that lowers by `db` during the intervals, with linear-in-decibel ramps;
// empty when there is nothing to duck.
std::string duck_expression(const std::vector<Interval>& intervals, double db);

// The loudness report of a file (the JSON block FFmpeg's loudnorm analysis prints), or nothing when
// the file is silent, quieter than -70 LUFS, or no report was found.
std::optional<Json> measure(const std::string& path, const Mix& mix);

// Makes (or finds) the finished mix in `work` and returns the path of "audio_<key>.wav". Each FFmpeg
// pass runs with `run` (its progress, cancel and folder) and duration `total`. `log` hears the
// decisions worth a line in the job's log.
std::filesystem::path mix_audio(const std::vector<Src>& voice, const std::vector<Src>& music,
                                const std::vector<Src>& clips, const Mix& mix, double total,
                                const std::filesystem::path& work, const std::vector<Src>& sfx = {},
                                const ffrun::RunOptions& run = {},
                                const std::function<void(const std::string&)>& log = {});

}  // namespace kestrio::render::audio

namespace kestrio::base {
template <>
const RecordSpec<render::audio::Src>& record_spec<render::audio::Src>();
}  // namespace kestrio::base
