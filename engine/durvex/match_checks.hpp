#pragma once
// The questions the matcher asks the customer's language model about footage, and the records the
// answers come back in. The record names, field names, allowed values and descriptions are part of
// each question (the model reads them as the answer's JSON schema), so they are kept word for word;
// a change to VERIFY or to the children rule makes every kept picture-check answer stale.
#include <map>
#include <string>
#include <vector>

#include "base/record.hpp"

namespace kestrio::durvex::matcher {

using Json = base::Json;

// One picture's Accuracy Mode verdict.
struct MatchVerdict {
  int image = 0;
  std::string level;  // "exact", "close" or "wrong"
  std::string reason;
  std::string badge;
};
struct MatchCheck {
  std::vector<MatchVerdict> verdicts;
};
struct BadgeRead {
  std::vector<std::string> badges;
};
// New searches for a line whose searches found nothing that fits.
struct SearchAgain {
  std::string idea;
  std::vector<std::string> queries;
};
// One picture's verdict in the final footage check.
struct ShotVerdict {
  int image = 0;
  std::string verdict;  // "right", "fits" or "wrong"
  std::string reason;
};
// What is on screen in a shot, as the footage knowledgebase stores it.
struct ShotTags {
  std::string shows;
  std::string subject;
  std::vector<std::string> broader;
  std::vector<std::string> things;
  std::string place;
  std::string shot;
  std::string people;
  std::string era;
};
// A final-check verdict that also tags the shot; the tags come first in its schema.
struct TaggedVerdict : ShotTags, ShotVerdict {};
struct ShotCheck {
  std::vector<ShotVerdict> verdicts;
};
struct TaggedCheck {
  std::vector<TaggedVerdict> verdicts;
};

// The tags of a tagged verdict: everything but image, verdict and reason.
ShotTags tags_of(const TaggedVerdict& v);

// The order of verdict levels, best first; of several frames of one clip the worst is the clip's.
extern const std::map<std::string, int> MATCH_RANK;

// The fixed verdict maps ({"level", "reason"}) the picture checks store under a candidate's "match".
extern const Json NO_PREVIEW;        // the candidate has no preview picture
extern const Json CHECKER_SKIPPED;   // the answer held no verdict for that picture
extern const Json CHECK_FAILED;      // the model call failed
extern const Json NO_ANSWER;         // a frame check got no verdict
extern const Json NO_VISION;         // Accuracy Mode has no model that can see pictures
extern const Json CHILD_IN_VIDEOS;   // flagged earlier under the children rule
extern const Json CHILD_HARD_SCENE;  // the model's reason shows a child where the rule forbids one

// The question texts, placeholders in braces.
extern const std::string VERIFY;
extern const std::string READ_BADGE;
extern const std::string AGAIN;
extern const std::string CLOSER;
extern const std::string SAME_KIND;  // appended to the final footage check's verdict rules

// System texts the questions are asked with.
extern const std::string VERIFY_SYSTEM;
extern const std::string READ_BADGE_SYSTEM;
extern const std::string AGAIN_SYSTEM;
extern const std::string CLOSER_SYSTEM;
extern const std::string SHOT_CHECK_SYSTEM;

// A template with each "{name}" of `values` replaced by its text; other text stays as written.
std::string fill(const std::string& tmpl, const std::map<std::string, std::string>& values);

// The {images} lines of VERIFY: for candidates, "Image N: titled "<title, 140 characters>" from
// <source>"; for the frames of one clip, "Image N: frame N of the same clip".
std::string candidate_images(const std::vector<Json>& candidates);
std::string frame_images(int frames);
// VERIFY filled (without the story context and the children rule the asker appends).
std::string verify_prompt(const std::string& describe, const std::string& line, const std::string& images);
// AGAIN filled: `avoid` are the direction's avoid phrases, `around` the neighbouring lines' searches.
std::string again_prompt(const std::string& topic, const std::string& line, const std::string& story,
                         const std::vector<std::string>& tried, const std::vector<std::string>& avoid,
                         const std::vector<std::string>& around);
// CLOSER filled: `tried` each once in first-use order, `misses` the near misses' check reasons.
std::string closer_prompt(const std::string& topic, const std::string& line, const std::string& story,
                          const std::string& want, const std::vector<std::string>& tried,
                          const std::vector<std::string>& misses);
}  // namespace kestrio::durvex::matcher

namespace kestrio::base {
template <>
const RecordSpec<durvex::matcher::MatchVerdict>& record_spec<durvex::matcher::MatchVerdict>();
template <>
const RecordSpec<durvex::matcher::MatchCheck>& record_spec<durvex::matcher::MatchCheck>();
template <>
const RecordSpec<durvex::matcher::BadgeRead>& record_spec<durvex::matcher::BadgeRead>();
template <>
const RecordSpec<durvex::matcher::SearchAgain>& record_spec<durvex::matcher::SearchAgain>();
template <>
const RecordSpec<durvex::matcher::ShotVerdict>& record_spec<durvex::matcher::ShotVerdict>();
template <>
const RecordSpec<durvex::matcher::ShotTags>& record_spec<durvex::matcher::ShotTags>();
template <>
const RecordSpec<durvex::matcher::TaggedVerdict>& record_spec<durvex::matcher::TaggedVerdict>();
template <>
const RecordSpec<durvex::matcher::ShotCheck>& record_spec<durvex::matcher::ShotCheck>();
template <>
const RecordSpec<durvex::matcher::TaggedCheck>& record_spec<durvex::matcher::TaggedCheck>();
}  // namespace kestrio::base
