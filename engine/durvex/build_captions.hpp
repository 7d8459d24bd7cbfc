#pragma once
// Caption timing: the whole narration is mixed into one file and transcribed once, then each line
// gets the heard words inside its own time span, aligned to its script text. The mix and the
// transcription are cached in the project's cache/ folder under a name made from the lines'
// files (their size and modification time too) and start times, so a rebuild with unchanged
// narration runs neither FFmpeg nor the transcriber.
#include "base/cancel.hpp"
#include "core/project.hpp"
#include "durvex/build.hpp"
#include "render/timeline.hpp"

#include <filesystem>
#include <vector>

namespace kestrio::durvex::build {

// The cache name's key for these lines: 12 hex digits of the SHA-1 of [[path, start, size,
// modification time in ns], ...]. A missing file counts as size and time 0.
std::string narration_key(const std::vector<Voiced>& voiced);

// Gives every line its caption `words` (replacing any it had). `entry` is the transcription
// slot's stack entry; `mix` goes to the premix. `progress` and `log` hear the transcriber's
// progress ("Timing captions: 40%", one line per ten points) when it reports any. Failures
// propagate; a cancelled job raises base::Cancelled, also during the transcription.
void caption(const core::project::Project& project, std::vector<Voiced>& voiced, const Json& entry,
             const render::Mix& mix, const base::ProgressFn& progress = {}, const base::LogFn& log = {},
             const base::CancelToken* cancel = nullptr);

}  // namespace kestrio::durvex::build
