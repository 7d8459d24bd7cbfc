#pragma once
// The long-form build from an approved script to a saved plan or a finished export: the checks
// before anything is paid, narration and captions, footage, shot planning and clean-up, music and
// the timeline, the plan save, and the render with its after-export steps. `build` runs these in
// one fixed order inside the build's frame (build_run.hpp); `render_planned` renders a plan that
// a build saved without rendering.
#include <optional>
#include <string>
#include <vector>

#include "base/cancel.hpp"
#include "core/project.hpp"
#include "durvex/build.hpp"
#include "durvex/build_settings.hpp"
#include "durvex/match_records.hpp"
#include "durvex/script.hpp"
#include "durvex/shot_record.hpp"

namespace kestrio::durvex::llm {
class LLM;
}

namespace kestrio::durvex::build {

// The refusals of a build this version can't make yet. Accuracy Mode needs the picture-check
// askers and the subject registry; an AI-picture channel needs the AI picture maker.
inline constexpr const char* ACCURACY_NOT_READY =
    "Accuracy Mode can't build videos yet. Switch Accuracy to Loose to build this one.";
inline constexpr const char* AI_CHANNEL_NOT_READY =
    "This channel's videos use AI pictures, which can't be built yet. Set the channel's pictures to footage to build this one.";

// Runs one build of `project` with its approved script `sc` and returns the build result with
// `spent` (see build_run.hpp). `o` absent means the default options; `llm` absent means the model
// chosen in Settings (none when none is chosen). BuildError carries the customer's sentence;
// base::Cancelled ends a cancelled build.
Json build(const core::project::Project& project, const script::Script& sc, const std::optional<BuildOptions>& o = std::nullopt,
           const llm::LLM* llm = nullptr, const Progress& on_progress = {}, const base::LogFn& log = {},
           const base::CancelToken* cancel = nullptr);

// Renders the plan a build saved with stop_before_render: the saved timeline with the saved
// options' encoder, the channel's brand kit, then the after-export steps. BuildError when the
// project isn't waiting to be rendered or its script is missing. `on_progress` hears the render's
// own fraction.
Json render_planned(const core::project::Project& project, const base::ProgressFn& on_progress = {},
                    const base::LogFn& log = {}, const base::CancelToken* cancel = nullptr);

// Renders the saved timeline (the customer's edits included) over the project's latest export with
// the saved options' encoder and the channel's brand kit; returns {video, duration, srt}.
// BuildError "Build the video first." when the project has no timeline.
Json render_saved(const core::project::Project& project, const base::ProgressFn& on_progress = {},
                  const base::CancelToken* cancel = nullptr);

// Each recorded line's slot: up to the next line's start, the last line its duration plus TAIL.
std::vector<double> beat_lengths(const std::vector<Voiced>& voiced);

// The record of one planned shot kept in its pick: {cand, asset, kind, duration (3 places),
// filled, match, gap}.
Json shot_record(const Shot& s, bool filled);

// The `beat_id`s of the picks flagged low-confidence, and of the picks marked as gaps.
std::vector<std::string> flagged_beats(const std::vector<matcher::Pick>& picks);
std::vector<std::string> gap_beats(const std::vector<matcher::Pick>& picks);

}  // namespace kestrio::durvex::build
