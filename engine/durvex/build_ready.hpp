#pragma once
// The build's checks before anything is paid for: a build that will need a language model has
// one, the voice it will really record with is known (the project's brand-kit voice over the one
// in Settings), and the one-time downloads and the room on the drives are settled for that voice.
#include <string>

#include "base/cancel.hpp"
#include "base/json_text.hpp"
#include "core/project.hpp"
#include "durvex/build.hpp"
#include "durvex/script.hpp"

namespace kestrio::durvex::build {

// The refusal of a build with graphics on and no language model chosen.
inline constexpr const char* GRAPHICS_NEED_LLM =
    "On-screen text and arrows need an AI model. Pick a Script writer in Settings, or switch them off.";

struct Ready {
  bool own = false;     // the project narrates with the customer's own recording
  Json vo = nullptr;    // the voice entry to record with; null with the own recording or no voice set up
  Json tr = nullptr;    // the speech-to-text entry; null when none is set up
};

// In this order: BuildError GRAPHICS_NEED_LLM when `o.graphics` is on and the active profile has
// no language model; the own recording; the voice entry (brandkit::voice_entry over the Settings
// voice, logging when the kit's voice can't be used); then the preflight with the script's words,
// that voice and the speech-to-text entry, a lack of room becoming BuildError with the same
// sentence. Missing voice or speech-to-text services are not refused here: the stages that need
// them ask the stack with its own refusals.
Ready get_ready(const core::project::Project& project, const script::Script& sc, const BuildOptions& o,
                const base::LogFn& log = {}, const base::CancelToken* cancel = nullptr);

}  // namespace kestrio::durvex::build
