#pragma once
// The edit layer: the customer's timeline edits, kept as a log of operations in edits.json.
//
// The signature of a saved plan: what tells whether the timeline a video was rendered from is the
// one in project.json now. Every writer and reader of "rendered_sig" and every "was the timeline
// edited" check uses this one function, so the same timeline always gives the same text.
#include <string>

#include "base/json_text.hpp"
#include "core/project.hpp"

namespace kestrio::durvex::edits {

// The first 16 hex digits of the SHA-1 of the timeline's JSON text with sorted keys (the house
// form: ", " and ": ", non-ASCII as \u escapes).
std::string signature(const base::Json& timeline);

// The format version of edits.json.
inline constexpr int VERSION = 1;
// The project's edit document, read afresh: {"version", "ops", "redo", "conflicts", "updated"}. A
// missing file, or one that is not UTF-8 JSON, reads as the empty document; "ops", "redo" and
// "conflicts" that are absent or empty read as empty lists; other keys are dropped.
base::Json load(const core::project::Project& project);

}  // namespace kestrio::durvex::edits
