#pragma once
// The engine's own sound effects: six kinds in two sets, computed from seeded noise and tones (no
// downloads, no recordings, so no licence or credit), kept in the data folder the first time an
// asset id names them, and placed on a timeline by rules read from its fades, cards, text and typed
// words. Placement never makes a sound file; the files are made when a timeline is rendered.
#include <array>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_text.hpp"

namespace kestrio::render::sfx {

using base::Json;

// ---- Synthesis ----

inline constexpr int RATE = 48000;
inline const std::vector<std::string> SETS = {"soft", "punchy"};
inline const std::vector<std::string> KINDS = {"whoosh", "swipe", "pop", "tick", "riser", "typing"};
inline constexpr double TYPING_LEN = 6.0;

// One sound: frames of (left, right), each channel with its mean removed, the largest absolute
// sample over both channels exactly 1.0.
using Frame = std::array<double, 2>;
using Sound = std::vector<Frame>;

// The tone's length, pitch and sharpness factors.
struct ToneFactors {
  double t_len = 1.0, t_pitch = 1.0, t_q = 1.0;
};
ToneFactors tone_of(int tone);

// Makes the sound of set, kind, variant `n` and `tone`. Throws ValueError "unknown sound
// <set>/<kind>" for a set or kind outside the tables (letter case counts).
Sound synth(const std::string& set, const std::string& kind, int n = 0, int tone = 0);

// The seed of one variant: the sum of each character's code times its position from 1, over
// "<VERSION>/<set>/<kind>/<variant>".
std::uint64_t seed_of_variant(const std::string& set, const std::string& kind, int n);

// A state-variable band-pass whose centre follows f0 sample by sample (clamped to 20..RATE/4 Hz).
std::vector<double> bandpass_sweep(const std::vector<double>& x, const std::vector<double>& f0, double q);
// n gains rising to 1 at `peak_at` (a fraction, clamped to 0.001..0.999) and falling back to 0.
std::vector<double> env(std::size_t n, double peak_at, double attack_pow = 2.0, double release_pow = 2.0);
// A constant-power pan moving in a straight line from `pan_from` to `pan_to` (-1 left, +1 right).
Sound stereo(const std::vector<double>& mono, double pan_from = 0.0, double pan_to = 0.0);

// ---- Files and asset ids ----

inline constexpr const char* PREFIX = "sfx:";
inline constexpr int VARIANTS = 3;
inline constexpr int TONES = 8;
inline constexpr int VERSION = 1;

// True when the id is non-empty and begins with "sfx:" (only the prefix is looked at).
bool is_sfx(std::string_view asset);
// The sound folder: <data folder>/sfx/v1. Creates nothing.
std::filesystem::path folder();
// The WAV file of an asset id such as "sfx:soft/whoosh_2" or "sfx:punchy/swipe_0~5", made on first
// request. Throws ValueError "unknown sound effect '<id>'" for a malformed id; nothing is created.
std::string path_for(std::string_view asset);
// Writes one sound as a 16-bit stereo WAV at RATE through a part file, renamed into place.
void write_wav(const std::filesystem::path& path, const Sound& samples);
// Seconds a sound of `kind` is given on the timeline. Throws KeyError for an unknown kind.
double length(const std::string& kind, int tone = 0);

// ---- Level and set ----

inline const std::vector<std::string> LEVELS = {"off", "subtle", "normal"};
// The level of a video: an exact level of LEVELS in `choice` wins; else the niche's table row; else
// "normal" for a vertical video and "subtle" for others.
std::string level_for(const std::optional<std::string>& choice, const std::optional<std::string>& niche,
                      bool vertical = false);
// The set of a video from its niche: "punchy" for the niches in the table, else "soft".
std::string set_for(const std::optional<std::string>& niche);

// ---- Placement ----

inline constexpr double SUBTLE_DB = -4.0;
inline constexpr double SOFT_DB = -3.0;

// A place where a sound should land.
struct Event {
  double t = 0;
  std::string what;  // "section", "card", "typing", "text"
  int priority = 0;
  double span = 0;
};

// Where typing starts in a graphic shot and how long it types, from its first typed layer.
std::optional<std::pair<double, double>> typing(const Json& g);
// At most one event per video item, in the order of the items by start.
std::vector<Event> event_times(const Json& tl);
// The sfx items of a timeline (stored form) for a level and set, in time order.
std::vector<Json> place(const Json& tl, const std::string& level, const std::string& set = "soft", int seed = 0);
// A per-video variety seed from its lines, so two videos don't open with the same whoosh (0..96).
int seed_of(const Json& tl);
// Re-places the sound effects of `tl` (stored form) from the level and set it carries, leaving out
// the sounds the customer deleted. Changes `tl` in place.
void refresh(Json& tl);

}  // namespace kestrio::render::sfx
