#pragma once
// The sound-effect level and set of one video.
#include "base/cancel.hpp"
#include "core/project.hpp"
#include "durvex/build.hpp"
#include "render/timeline.hpp"

#include <string>

namespace kestrio::durvex::build {

// A new timeline with the whooshes, pops and risers placed under the voice at this video's level
// and the mix's sound-effect fields set (earlier deleted effects forgotten). The level is the one
// the build options chose, else ("auto") the channel's own level; a 16:9 or 1:1 video without a
// chosen level gets "subtle", a vertical one its niche's level. Channel rules that can't be read
// choose nothing. The set is the niche's for a vertical video, "soft" otherwise. Logs "Sound
// effects (<Level>): <n> placed under the voice" unless the level is "off". `tl` is not changed.
render::Timeline sound_effects(const core::project::Project& project, const render::Timeline& tl,
                               const BuildOptions& o, const std::string& niche, const base::LogFn& log = {});

}  // namespace kestrio::durvex::build
