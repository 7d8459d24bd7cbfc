#pragma once
// The customer's accuracy setting and the word rules that read picture-check verdicts. A checker's
// level and its own reason can disagree (a "close" whose reason says the face is someone else), so
// the reason is read with fixed patterns and may overrule the level. All are pure functions that
// answer false for empty input.
#include <string>

#include "base/record.hpp"

namespace kestrio::durvex::matcher {

using Json = base::Json;

// How strict a build's footage must be: "strict" exact only, "standard" exact or close, "loose" the
// plain match with Accuracy Mode off.
struct Accuracy {
  std::string level = "standard";
  bool spec_cards = true;
  bool prefer_my_clips = true;
  bool only_my_clips = false;

  // Accuracy Mode runs at all.
  bool on() const { return level != "loose"; }
  // The verdict map ({"level", "reason"}, or null) lets the candidate play at this level.
  bool accepts(const Json& match) const;

  friend bool operator==(const Accuracy&, const Accuracy&) = default;
};

// The reason says the picture shows someone other than the line's person.
bool not_the_person(const std::string& reason);
// The reason says the shot breaks a rule: on the line's wrong list, AI-made, or a render passed off
// as the real thing (a rendered flag, clock or abstract background is a symbol, not a fake).
bool disqualified(const std::string& reason);
// The reason says the picture's figures are not the ones the line states.
bool other_figures(const std::string& reason);
// The reason says the face can't be confirmed as the named person.
bool unconfirmed_person(const std::string& reason);
// A make read off the thing in the picture is not the subject's own; only judged when the
// subject's description names its make.
bool other_badge(const std::string& badge, const std::string& subject_text);
// The picture is one face cut from a photo of two people whose title names both.
bool whose_face(const Json& c);
// A stock typewriter, pen, pencil or paper shot under a line that is not about writing.
bool writing_prop(const Json& c, const std::string& line, bool about = false);

// A stock result whose own words (title, alt text, tags) say it is a 3D render, CGI or illustration.
bool rendered(const Json& c);
// A stock result whose own words say it is AI-made (the system's own AI pictures carry the licence
// "ai-generated" instead and are not judged by this).
bool ai_made(const Json& c);
// Where a clip is taken from a remote video without a chosen moment, and where its preview frame
// is read: 30 % in (to one decimal) for a video over 60 s, else 0.
double window_start(double duration);

}  // namespace kestrio::durvex::matcher

namespace kestrio::base {
template <>
const RecordSpec<durvex::matcher::Accuracy>& record_spec<durvex::matcher::Accuracy>();
}  // namespace kestrio::base
