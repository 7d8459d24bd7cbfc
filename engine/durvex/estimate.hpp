#pragma once
// What a long-form build will roughly cost, before it starts: a range in US dollars with a part
// for each kind of paid work (the voice, AI writing and planning, footage checks, AI pictures and
// video), this month's spend, the limits and the refusal sentence when the high end would pass
// one. Made only from the project's own state, the services chosen in Settings and the provider
// catalog's prices: nothing here calls a service, writes a file or records spend.
//
// The AI rates were measured on real builds at a reference model price and scale with the chosen
// model's catalog price; each part's middle value is widened into a range by fixed factors.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json_text.hpp"
#include "core/project.hpp"
#include "durvex/script.hpp"

namespace kestrio::durvex::estimate {

using Json = base::Json;

inline constexpr double REF_PRICE = 4.0;          // blended USD per million tokens of the measured model
inline constexpr double FIXED_USD = 0.03;         // writing and planning every build does
inline constexpr double FIXED_GRAPHICS_USD = 0.07;  // graphics planner and frame review, per build
inline constexpr double GRAPHICS_PER_WORD = 0.00048;
inline constexpr double PLAN_PER_WORD = 0.00045;  // footage planning, per word of fresh lines
inline constexpr double CHECK_TOKENS_PER_WORD = 1800;  // picture-check input tokens per fresh word
inline constexpr double LOW = 0.6;
inline constexpr double HIGH = 1.6;
inline constexpr double VOICE_LOW = 0.9;
inline constexpr double VOICE_HIGH = 1.2;
inline constexpr double MAKER_SHARE = 0.25;  // share of fresh lines an AI maker may fill at most

// One measured build behind the rates.
struct Calibration {
  const char* name;
  int words;
  bool graphics;
  double fresh;  // share of its lines that got new footage
  double usd;
};
inline constexpr Calibration CALIBRATION[] = {
    {"Linux, 9 min, graphics + Search footage again", 1306, true, 1.0, 1.29},
    {"Linux, 9 min, graphics + new footage (earlier run)", 1306, true, 1.0, 1.65},
    {"Linux, 9 min, graphics, footage reused", 1306, true, 0, 0.63},
    {"Linux, 9 min, no graphics, new footage", 1306, false, 1.0, 0.54},
    {"Cold Brew at Home", 375, true, 1.0, 0.54},
    {"The 50/30/20 Budget", 389, true, 1.0, 0.44},
    {"The Great Molasses Flood", 363, true, 1.0, 0.74},
    {"Cold Brew in 45 Seconds (Short)", 102, true, 1.0, 0.24},
};

// The model's blended price (input + 0.2 x output, USD per million tokens), the model resolved
// through the catalog first; none for an empty provider id or when the catalog has no input price.
std::optional<double> blended(const std::string& pid, const std::string& model);
// The input price of the model that runs the picture checks: the provider's checker model unless
// `config` holds a true "checks_with_main_model" (or the provider has none), else `model`.
std::optional<double> checker_in(const std::string& pid, const std::string& model, const Json& config);

// The middle estimates of the two AI parts; both 0 when `price` is none.
struct AiParts {
  double writing = 0;
  double checks = 0;
};
AiParts ai_parts(long long words, long long fresh_words, bool graphics, bool checks, std::optional<double> price,
                 std::optional<double> check_price);

// The voice part: the cost of the lines not yet recorded with this voice and these settings (as the
// voice adapter prices each line), how many lines those are, and the voice's shown name. No entry:
// (0, 0, ""). A pricing failure gives cost 0 under the entry's id; the count stands.
struct VoicePart {
  double cost = 0;
  int to_record = 0;
  std::string name;
};
VoicePart voice_part(const core::project::Project& project, const std::vector<script::Beat>& beats, const Json& entry);

// The lines, in order, the build will look for new footage for: all with `refind`; otherwise
// those without a pick of the last build made with the same words under the same accuracy level.
std::vector<script::Beat> fresh(const core::project::Project& project, const std::vector<script::Beat>& beats,
                                const Json& o);

// The most the automatic AI picture and video makers may add for `n_fresh` fresh lines, and the
// names of the makers counted, picture maker first.
std::pair<double, std::vector<std::string>> makers(int n_fresh);

// The estimate record {low, high, parts, words, beats, stop_before_render, fresh_beats, month,
// settings, over_cap}. `options` (null or an object) is laid over the project's saved build
// options key by key. Failures to read the project, its script or the stack reach the caller.
Json estimate(const core::project::Project& project, const Json& options = nullptr);

}  // namespace kestrio::durvex::estimate
