#pragma once
// How fast each niche cuts. Niches are gathered into pace groups in the shipped "niche_pace.json":
// the shot planner aims each shot at the pace's target, never plays a moving shot or a photo past
// its max, and lets a still that the line is about (a map, a document) hold up to its hold. A
// niche in no group keeps the standard pace: up to 7 s a shot, no target. The same file says how
// many lines may show a research page and which niches get maps.
#include <optional>
#include <string>

#include "base/json_text.hpp"

namespace kestrio::planner::niche_pace {

using Json = base::Json;

inline constexpr double STANDARD_MAX = 7.0;
inline constexpr double SOURCE_SHARE = 1.0 / 3.0;

// A shot pace; never changed once made.
struct Pace {
  double target = 0.0;        // seconds a shot aims at; 0: no target
  double max = STANDARD_MAX;  // the longest a moving shot or a photo plays
  double hold = 0.0;          // how long a still the line is about may hold
  std::string group;          // the pace group; "channel" for a channel's own pace outside any group

  // "about 4 s a shot, up to 6 s (10 s on maps and documents)", the part in parentheses only when
  // the hold is longer than the max; "shots up to 7 s" without a target.
  std::string describe() const;
  bool operator==(const Pace&) const = default;
};

// The whole parsed file, read on first use and held (a failed read is raised and not held).
const Json& data();
// The "groups" object; KeyError when the file has none.
const Json& groups();
// The name a niche is looked up under: its guide name when a guide fits, else the niche as given.
std::string name(const std::string& niche);
// The first group in file order that lists the niche; "" for none.
std::string group_of(const std::string& niche);
// The niche's pace. `override` (a channel's own seconds per shot, 0 or none for none) is clamped to
// 2..60 s and becomes the target, with a max of the larger of target + 1 and 1.3 x target (2
// places), the group's hold kept where longer, and the group "channel" outside any group.
Pace for_niche(const std::string& niche, std::optional<double> override = std::nullopt);
// The share of lines that may show a research page: the niche's entry, else "default", else 1/3.
double source_share(const std::string& niche);
// Whether the niche gets locator and route maps.
bool wants_maps(const std::string& niche);

namespace detail {
// Forgets the held file (tests that point the data folder elsewhere).
void forget();
}  // namespace detail

}  // namespace kestrio::planner::niche_pace
