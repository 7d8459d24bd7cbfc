#pragma once
// The long-form build's tuning values, word lists and patterns, grouped by the stage that reads
// them. Times are seconds of video. They never change at run time.
#include "base/regex.hpp"

#include <array>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrio::durvex::build {

// ---- Narration and the end of the video ----

// Pause after every line when the narration is made without a seed (no sentence or chapter
// extras then).
inline constexpr double BEAT_GAP = 0.12;
// How long the picture runs on after the last line ends.
inline constexpr double TAIL = 1.2;

// ---- Shot lengths ----

inline constexpr double MIN_SHOT = 2.0;      // the shortest shot the planners make
inline constexpr double MAX_SHOT = 7.0;      // the default longest shot
inline constexpr double SLIVER = 0.5;        // a shot shorter than this is a flash
inline constexpr double OWN_MIN_SHOT = 3.5;  // own clips playing less than this are passed over
inline constexpr double STATIC_HOLD = 3.0;   // the longest a barely moving clip plays
inline constexpr double STATIC_SHARE = 0.7;  // share of still time that makes a clip barely moving
inline constexpr double FREEZE_GRACE = 1.0;  // a freezing clip is cut this long after the freeze
inline constexpr double STILL_CHECK_MIN = 4.0;
inline constexpr double SLOW_MAX = 1.25;  // a clip may cover at most 1.25 times its own length
inline constexpr double CLIP_SKIP = 3.0;  // gap between pieces of one capped video

// ---- Chapter changes and camera moves ----

inline const std::array<std::string_view, 5> SECTION_STYLES = {"dip", "dissolve", "blur", "slide", "grey"};
// The Ken Burns moves of stills: zoom in, zoom out, pan right, pan left, zoom in while rising.
inline const std::array<std::map<std::string, double>, 5> KB_PRESETS = {{
    {{"start_zoom", 1.0}, {"end_zoom", 1.15}},
    {{"start_zoom", 1.15}, {"end_zoom", 1.0}},
    {{"start_zoom", 1.12}, {"end_zoom", 1.12}, {"start_x", 0.42}, {"end_x", 0.58}},
    {{"start_zoom", 1.12}, {"end_zoom", 1.12}, {"start_x", 0.58}, {"end_x", 0.42}},
    {{"start_zoom", 1.0}, {"end_zoom", 1.18}, {"start_y", 0.5}, {"end_y", 0.4}},
}};
// A still held up to this long keeps its move unchanged; longer holds move proportionally more.
inline constexpr double KB_PACE = 4.0;
// The move of the second, closer half of a long-held photo.
inline const std::map<std::string, double> DETAIL_MOVE = {{"start_zoom", 1.22}, {"end_zoom", 1.36}};
inline constexpr double LONG_STILL = 8.0;  // a photo held longer plays as two moves
inline constexpr double LOOK_FADE = 0.4;   // dissolve between shots of different looks

// ---- Footage reuse and variety ----

inline constexpr int REUSE_CAP = 2;         // plays after which a piece of footage is used up
inline constexpr int LOOK_ALIKE = 6;        // picture-hash bits within which two stills are one
inline constexpr double SAME_PAD = 1.0;     // seconds of a file near a shown stretch count as shown
inline constexpr double FLIP_GAP = 30.0;    // no cutting back to a file that left this recently
inline constexpr double LOOK_GAP = 60.0;    // look-alike stock clips are avoided within this
inline constexpr double SAME_PHOTO = 0.88;  // match score of one photo cropped differently
inline const std::vector<std::string_view> PLAIN_TAGS = {
    "a",       "abstract",   "an",     "and",    "at",        "background", "beautiful",
    "business", "company",   "corporate", "footage", "home",   "in",         "job",
    "man",     "men",        "modern", "occupation", "of",    "office",     "on",
    "people",  "person",     "sitting", "stock",  "technology", "the",      "video",
    "wallpaper", "with",     "woman",  "women",  "work",      "working"};

// ---- Footage files ----

// A fetched cut of a remote video: "..._<start>+<length>.mp4".
inline const base::Regex SEG{R"(_(\d+(?:\.\d+)?)\+(\d+(?:\.\d+)?)\.mp4$)"};
inline constexpr double EDGE = 1.0;        // stretches this near a hard cut move past it
inline constexpr double CUT_SCENE = 0.35;  // scene score above which a frame is a hard cut
inline constexpr double COLOUR_SAT = 0.15;  // mean saturation above which a preview is in colour

// ---- Accuracy Mode planner ----

inline constexpr double SOURCE_HOLD = 8.0;
inline constexpr double EXACT_HOLD = 5.0;
inline constexpr double STILL_LEAD = 2.5;
inline constexpr int COLOR_ERA = 1950;

// ---- Named subjects ----

inline const std::array<std::string_view, 2> GENERAL_TYPES = {"generic", "concept"};
inline const std::vector<std::string_view> SETTING_WORDS = {
    "above", "across", "at", "beneath", "in", "inside", "into", "near", "on", "over", "through", "under"};
inline const base::Regex MADE_OF{"ingredient|made|part|component|content|contain|base|recipe|filling|topping",
                                 base::RegexFlags{.case_insensitive = true}};
inline constexpr int BOOKEND_SHOTS = 4;

// ---- Shot clean-up ----

inline constexpr int DARK = 18;
inline constexpr int DARK_PEAK = 60;
inline constexpr double DARK_RUN = 1.5;
inline constexpr double CARD_HOLD = 5.0;
inline constexpr double CARD_AGAIN = 2.5;
inline constexpr int CARD_NEAR = 2;
inline constexpr int BORROW_TRIES = 4;
inline constexpr double STILL_RUN = 20.0;
inline constexpr double OPEN_HOLD = 3.0;
inline constexpr int OWN_REACH = 6;
inline constexpr int OWN_FEW = 3;
inline const std::vector<std::string_view> OWN_SKIP = {
    "avenue", "circle", "city",  "county", "court", "drive", "east", "from", "lane",
    "north",  "road",   "south", "state",  "street", "that", "this", "west", "with"};
inline const std::array<std::string_view, 4> STOCK_LIBRARIES = {"pexels", "pixabay", "unsplash", "coverr"};
inline const std::vector<std::string_view> STOP_WORDS = {
    "about", "after", "before", "close", "could", "each",  "footage", "from",  "have", "into",
    "more",  "most",  "only",   "other", "over",  "people", "said",   "says",  "shot", "some",
    "still", "than",  "that",   "their", "then",  "there", "they",    "this",  "under", "were",
    "what",  "when",  "which",  "with",  "would", "year",  "years"};
inline constexpr int BACKDROP_DIM = 45;
// A picture standing in for a card may play once more than footage normally may.
inline constexpr int CARD_TO_PHOTO_CAP = REUSE_CAP + 1;

// ---- Gap filling ----

inline constexpr int POOL_LINES = 3;
inline constexpr double PLAY_ON_MAX = 12.0;
inline constexpr double CARD_MIN = 2.0;
inline constexpr double CARD_MAX = 6.0;
inline constexpr double CARD_EVERY = 90.0;
inline const std::array<std::string_view, 5> GENERAL_SHOTS = {
    "{} cars racing on a track", "{} pit crew working on a race car", "crowd in the grandstands at a {} race",
    "mechanic working on a {} race car engine", "{} race cars on a banked oval"};
inline const std::vector<std::string_view> CARD_STARTERS = {
    "A",   "An",   "And", "But",  "Every", "He",   "How",   "In",    "It",   "No",   "Now",  "One", "Over",
    "She", "So",   "That", "The", "Then",  "There", "They", "This",  "What", "When", "Why",  "Yes"};
// A whole text that is a year from 1800 to 2099.
inline const base::Regex YEAR{R"(^(1[89]\d\d|20\d\d)$)"};
// Number words by which a line counts things out, from "three" (3) to "seven" (7).
inline const std::map<std::string, int, std::less<>> COUNTS = [] {
  std::map<std::string, int, std::less<>> out;
  int n = 3;
  for (const char* w : {"three", "four", "five", "six", "seven"}) out.emplace(w, n++);
  return out;
}();


}  // namespace kestrio::durvex::build
