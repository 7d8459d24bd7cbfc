#pragma once
// The frame around one long-form build: the spending context every paid call of the build is filed
// under, the safe points that wait for memory and stop at the per-video spending limit, the
// weighted progress, and the cost the build spent, logged and kept with a planned build.
#include <functional>

#include "base/cancel.hpp"
#include "durvex/build.hpp"

namespace kestrio::durvex::build {

using core::project::Project;

// What the stages of one build share with its frame.
struct BuildRun {
  const Project& project;
  const BuildOptions& o;
  // The build's progress: prog(stage, f) with a key of WEIGHTS; safe from several threads.
  BuildProgress& prog;
  // The safe point: waits while memory is critically low, then (unless `o.allow_over_cap`) stops
  // the build with BuildError once it has spent past the per-video limit.
  std::function<void()> checkpoint;
  base::LogFn log;
  const base::CancelToken* cancel;
};

// The build's stages: they get the run and return the build result without `spent`.
using Stages = std::function<Json(BuildRun&)>;

// Runs `stages` for `project` inside its spending context and adds `spent` (what paid calls filed
// under the project recorded from the start of this call, 4 places) to the result. A planned
// result (`planned` true) also stores it as `planned_spent` in project.json. The cost line is
// logged only when the stages returned; a failure, BuildError or Cancelled leaves the project's
// spending untouched by this frame and goes to the caller as it is.
Json run_build(const Project& project, const BuildOptions& o, const Progress& on_progress, const base::LogFn& log,
               const base::CancelToken* cancel, const Stages& stages);

}  // namespace kestrio::durvex::build
