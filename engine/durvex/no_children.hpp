#pragma once
// Children are kept out of the footage the long-form product chooses: never in a hard scene
// (illness, harm, danger, violence, disaster, poverty), a calm everyday shot only under a line about
// children or families, and never in AI pictures. This module is the rule's vocabulary only: word
// patterns, one limit, three prompt texts and small yes/no tests over text. The callers apply it
// and leave the customer's own picks alone.
#include <string>

#include "base/regex.hpp"

namespace kestrio::durvex::no_children {

// The most shots showing a child that one video keeps.
inline constexpr int MAX_KID_SHOTS = 3;

// A hard scene, and a line about illness, harm or danger (every hard-scene word and a few more).
const base::Regex& BAD_SCENE();
const base::Regex& LINE_BAD();

// The rule as the vision checker, the planners and the AI picture prompts are told it.
extern const std::string CHECK_RULE;
extern const std::string PLAN_RULE;
extern const std::string AI_RULE;

// The text names a child ("kid gloves", "baby monitor" and the like do not count).
bool mentions(const std::string& text);
// The line may show children: about children or families, and not about illness, harm or danger.
bool kid_line(const std::string& line);
// A picture check's reason puts the shot out: a child in a hard scene, a child not called calm,
// or someone whose age the checker can't tell.
bool in_verdict(const std::string& reason);
// The check saw a child in a calm, everyday scene.
bool calm(const std::string& reason);
// A candidate's title and tags (one text) may play under the line.
bool ok_title(const std::string& title, const std::string& line = "");
// The candidate cannot play under the line.
bool blocked(const std::string& title, const std::string& reason, const std::string& line = "");
// A child is in it, calm or not.
bool has_kid(const std::string& title, const std::string& reason);

}  // namespace kestrio::durvex::no_children
