#pragma once
// The signature of a saved plan: what tells whether the timeline a video was rendered from is the
// one in project.json now. Every writer and reader of "rendered_sig" and every "was the timeline
// edited" check uses this one function, so the same timeline always gives the same text.
#include <string>

#include "base/json_text.hpp"
#include "core/project.hpp"
#include "durvex/script.hpp"

namespace kestrio::durvex::edits {

// The first 16 hex digits of the SHA-1 of the timeline's JSON text with sorted keys (the house
// form: ", " and ": ", non-ASCII as \u escapes).
std::string signature(const base::Json& timeline);

// The edit document's format version.
inline constexpr int VERSION = 1;

// The project's edit document (edits.json): {version, ops, redo, conflicts, updated}, each list
// the file's or [] and `updated` the file's or 0. A missing file, or one that isn't JSON, gives
// the empty document.
base::Json load(const core::project::Project& p);

// The script as a build voices it: a line whose latest "voice" edit has a "from" equal, character
// for character, to the line's text takes that edit's "text"; every other line is the script's
// own. With no voice edits the script comes back unchanged.
script::Script voiced_script(const core::project::Project& p, const script::Script& sc);

}  // namespace kestrio::durvex::edits
