#pragma once
// The customer's own narration recording of a project.
#include "core/project.hpp"

namespace kestrio::durvex::own_voice {

// project.json holds under "own_voice" an object whose "file" names a file that exists in the
// project's media/own_voice folder. Only the file's own name counts, so the record can't point a
// build at a file elsewhere. An unreadable project.json propagates.
bool active(const core::project::Project& project);

}  // namespace kestrio::durvex::own_voice
