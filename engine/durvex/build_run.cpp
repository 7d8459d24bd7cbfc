#include "durvex/build_run.hpp"

#include <string>

#include "base/timefmt.hpp"
#include "core/memguard.hpp"
#include "core/spend.hpp"

namespace kestrio::durvex::build {

Json run_build(const Project& project, const BuildOptions& o, const Progress& on_progress, const base::LogFn& log,
               const base::CancelToken* cancel, const Stages& stages) {
  const double started = base::unix_now();
  const std::string folder = project.dir().string();
  const base::LogFn say = log ? log : [](const std::string&) {};

  BuildProgress prog(on_progress);
  BuildRun run{project, o, prog, {}, say, cancel};
  run.checkpoint = [&] {
    // Memory first: a build that waited may then be stopped by what it spent before the wait.
    core::memguard::wait_for_room(say, cancel);
    if (o.allow_over_cap) return;
    try {
      core::spend::check_running(folder, started);
    } catch (const core::spend::OverCap& e) {
      std::throw_with_nested(BuildError(e.sentence()));
    }
  };

  Json result;
  {
    core::spend::ForProject filed(folder);
    result = stages(run);
  }
  const double spent = core::spend::project_total(folder, started);
  result["spent"] = spent;
  if (result.value("planned", false)) {
    Json data = project.load();
    data["planned_spent"] = spent;
    project.save(data);
    say("Estimated AI and voice cost of this plan: about $" + core::spend::dollars(spent) + " (estimate only; rendering adds nothing)");
  } else {
    say("Estimated AI and voice cost of this build: about $" + core::spend::dollars(spent) + " (estimate only)");
  }
  return result;
}

}  // namespace kestrio::durvex::build
