#pragma once
// The footage matcher's numbers, tables, word lists and text patterns. Fixed when the program
// starts and never written afterwards, so every thread reads them without a lock. Patterns are
// compiled once, on first use, and ignore letter case unless noted.
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/regex.hpp"

namespace kestrio::durvex::matcher {

// ---- scoring of candidates ----
inline constexpr double LOW_SCORE = 0.22;  // a standard pick below it is flagged for review
inline constexpr const char* LOW_SCORE_NOTE = "Weak match. Review this shot.";
inline constexpr double TIE = 0.012;  // within this of the best, candidates are near-ties
inline constexpr int RECENT = 8;      // latest picks the repeat rules remember
inline constexpr double REUSE_PENALTY = 0.06;
inline constexpr double CHANNEL_PENALTY = 0.03;
inline constexpr double CHANNEL_CAP = 0.09;
inline constexpr double LOOK_REPEAT_PENALTY = 0.03;
inline constexpr int ALTERNATES = 24;
inline constexpr int RANK_LIMIT = 60;
inline constexpr double VIDEO_BONUS = 0.02;
inline constexpr double BROLL_VIDEO_BONUS = 0.05;
inline constexpr double GRAPHIC_PENALTY = 0.05;
inline constexpr double AVOID_PENALTY = 0.05;
inline constexpr double PERSON_PHOTO_BONUS = 0.1;
inline constexpr double PERSON_STOCK_PENALTY = 0.1;
inline constexpr double SHOWS_WORD = 0.02;
inline constexpr double SHOWS_CAP = 0.04;
inline constexpr double VIDEO_FLOOR = 0.22;
inline constexpr double FENCE_PENALTY = 0.2;
inline constexpr double CHANNEL_OWN_BONUS = 0.03;
inline constexpr double AVOID_LOOK_PENALTY = 0.03;
inline constexpr double VERTICAL_BONUS = 0.02;
inline constexpr double LEARNED_BONUS = 0.04;
inline constexpr double LEARNED_LIKE = 0.08;
inline constexpr double LEARNED_MARKED = 0.04;

// ---- sources ----
// Score added per source for a directed beat, by row ("broll", "specific", "historical"); a source
// not in the row adds 0 (source_weight()).
extern const std::map<std::string, std::map<std::string, double>> SOURCE_WEIGHT;
double source_weight(const std::string& row, const std::string& source);
extern const std::set<std::string> ARCHIVES;
extern const std::vector<std::string> PRIORITY;
extern const std::vector<std::string> WAIT_FOR;

// ---- search pacing, search cache and downloads ----
inline constexpr double REST = 90.0;
inline constexpr double REST_MAX = 360.0;
inline constexpr double SLOW_SEARCH = 20.0;
inline constexpr double LATE = 8.0;
inline constexpr int SIDE_JOBS = 16;
inline constexpr double CACHE_TTL = 86400;
inline constexpr long long MAX_STILL_BYTES = 52428800;

// ---- Accuracy Mode and the final footage check ----
inline constexpr int ACCURATE_LINES = 4;
inline constexpr int VERIFY_TOKENS = 3500;
inline constexpr double STEP_EXACT = 0.08;
inline constexpr double LOADED_EVERY = 20.0;
inline constexpr int OWN_STRIKES = 3;
inline constexpr int OWN_PER_CHECK = 3;
inline constexpr int CHANNEL_MOMENTS = 3;
inline constexpr int LOADED_FIRST = 2;
extern const std::vector<std::string> STAND_IN_TYPES;
extern const std::vector<std::string> ONE_THING;
extern const std::vector<std::string> AGAIN_TYPES;
extern const std::vector<std::string> BROLL_TYPES;
inline constexpr int BROLL_MODERN = 2000;
inline constexpr int BROLL_CHECKS = 18;
inline constexpr double BROLL_BEHIND = 0.05;
inline constexpr int BROLL_ENOUGH = 2;
inline constexpr int BROLL_EXTRA_CHECKS = 2;
inline constexpr int OWN_EXTRA_CHECKS = 24;
inline constexpr int PAGE_EXTRA_CHECKS = 2;
inline constexpr int MOMENT_KEEP = 3000;

// ---- clips, moments and project files ----
inline constexpr double CLIP_SECONDS = 9.0;
inline constexpr double LEAD_BLACK_MAX = 1.5;
inline constexpr double LONG_SOURCE = 120.0;
inline constexpr double MOMENT_SPAN = 30.0;
inline constexpr double SHOT_RUN = 20.0;
inline constexpr const char* RESUME_FILE = "resume_checks.json";
inline constexpr const char* MOMENT_FILE = "moment_checks.json";

// The era bands a shot is placed in: label, first year, last year.
struct EraBand {
  std::string label;
  int first;
  int last;
};
extern const std::vector<EraBand> SHOT_ERAS;

// ---- word tables ----
// English stop words left out when content words are taken from lines, titles and tags.
extern const std::set<std::string> STOP;
// The kinds of racing a line can name, in order, each with the pattern (lower case) that names it.
extern const std::vector<std::pair<std::string, std::string>> RACING_WORDS;

// ---- patterns ----
const base::Regex& CARTOON_WORDS();  // a clip that is a cartoon, icon animation or green-screen element
const base::Regex& GRAPHIC_WORDS();  // a still that is a diagram, logo, drawing, scan or screenshot
const base::Regex& EXACTING();       // case matters: a subject description of a vehicle, part, weapon, animal or person
const base::Regex& NUMBERED();       // case matters: a word and the number after it
const base::Regex& NAME();           // case matters: two or more capitalised words in a row

namespace detail {
// Words that never identify a make on their own.
extern const std::set<std::string> BADGE_SKIP;
// The words for stated figures, a piece of OTHER_FIGURES.
extern const std::string FIGURES;
const base::Regex& ON_WRONG_LIST();
const base::Regex& FAKE();
const base::Regex& NOT_FAKE();
const base::Regex& SYMBOL();
const base::Regex& NOT_PERSON();
const base::Regex& NO_SIGN();
const base::Regex& UNCONFIRMED();
const base::Regex& OTHER_FIGURES();
const base::Regex& PROP();
const base::Regex& WRITES();
const base::Regex& PAPER();
const base::Regex& SCREEN();
const base::Regex& ABOUT_WRITING();
const base::Regex& WRITING_VIDEO();
const base::Regex& BOTH();  // case matters
const base::Regex& MAKE();
const base::Regex& AI_TAG();
const base::Regex& RENDER_TAG();
// The compiled RACING_WORDS patterns, in the same order.
const std::vector<base::Regex>& racing_patterns();
}  // namespace detail

}  // namespace kestrio::durvex::matcher
