#pragma once
// The signature of a saved plan: what tells whether the timeline a video was rendered from is the
// one in project.json now. Every writer and reader of "rendered_sig" and every "was the timeline
// edited" check uses this one function, so the same timeline always gives the same text.
#include <string>

#include "base/json_text.hpp"

namespace kestrio::durvex::edits {

// The first 16 hex digits of the SHA-1 of the timeline's JSON text with sorted keys (the house
// form: ", " and ": ", non-ASCII as \u escapes).
std::string signature(const base::Json& timeline);

}  // namespace kestrio::durvex::edits
