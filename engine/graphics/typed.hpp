#pragma once
// Typed text timing: words that appear letter by letter, with a cursor at the end of the line, in
// two looks: "caption" (a typewriter line in the lower third) and "stamp" (a case-file date and
// place in capitals in a top corner).
//
// Every function here is pure and deterministic (no state, no randomness, no clock), so the overlay
// planner, the sound-effect placement and the renderer compute the same numbers for one element: a
// typing sound lies under the letters, and a line promised to end before the cut does so on screen.
// A letter is one code point of a cleaned line; spaces and punctuation count as letters.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json_text.hpp"
#include "graphics/plan.hpp"

namespace kestrio::graphics::typed {

inline constexpr double LEAD = 0.18;         // from the element's `at` to the first letter's start
inline constexpr double GAP = 0.35;          // pause before a second line
inline constexpr double HOLD = 1.0;          // least time fit() leaves between typing's end and the cut
inline constexpr double DEFAULT_CPS = 14.0;  // letters per second
inline constexpr double MAX_CPS = 32.0;      // fastest speed fit() asks for
inline constexpr double CURSOR_TAIL = 1.6;   // the cursor blinks this long after typing ends
inline constexpr const char* FONT_REG = "JetBrainsMono-Regular.ttf";
inline constexpr const char* FONT_BOLD = "JetBrainsMono-Bold.ttf";
inline constexpr int CAPTION_PX = 50;
inline constexpr int CAPTION_SUB_PX = 36;
inline constexpr int STAMP_PX = 44;
inline constexpr int STAMP_SUB_PX = 34;

// The typed style of a look: the faces of a caption's main line, a stamp's main line and the
// second line, and the corner a stamp takes when it names no slot.
struct TypedStyle {
  std::string main;
  std::string bold;
  std::string sub;
  std::string corner;  // "upper-left" or "upper-right"
  bool operator==(const TypedStyle&) const = default;
};

// The style picked by the CRC-32 of the look's `name`; `art` is the look's stored record (its
// "name" and "fonts"."body" are read) or null for no look.
TypedStyle style_for(const Json& art);

// Runs of white space become one space; white space at both ends is dropped.
std::string clean(std::string_view s);

// The main line and the second line exactly as typed (a stamp's in capitals).
std::pair<std::string, std::string> text_of(const Typed& el);

// The relative time before each letter shows.
std::vector<double> weights(std::string_view s);
// Seconds after the line starts typing at which each letter shows; the last is exactly
// letters / cps.
std::vector<double> char_times(std::string_view s, double cps);

// Main line start and typing seconds, second line start and typing seconds, in seconds into the shot.
struct Schedule {
  double s0 = 0, d0 = 0, s1 = 0, d1 = 0;
};
Schedule schedule(const Typed& el);
// Seconds into the shot at which the typing ends.
double typing_end(const Typed& el);

// (start, seconds of typing) of a layer as stored on a timeline; nothing when the record is not a
// valid typed layer. Never throws on a bad record.
std::optional<std::pair<double, double>> typing_span(const Json& layer);

// Letters of `times` shown `t` seconds after the line's start.
std::size_t count(const std::vector<double>& times, double t);
// Letters of the main line and of the second line shown at `t` seconds into the shot.
std::pair<std::size_t, std::size_t> shown(const Typed& el, double t);

// When to start typing and how fast, so the lines asked for at `at` in a `dur`-second shot are fully
// typed at least HOLD before the cut: (start, letters per second), or nothing when even MAX_CPS
// from the shot's start can't fit.
std::optional<std::pair<double, double>> fit(std::string_view text, std::string_view sub, double at, double dur,
                                             double cps = DEFAULT_CPS);

}  // namespace kestrio::graphics::typed
