// The long-form service's build side: "Build my video" and "Render my video" as jobs, the cost
// estimate before a build and the draft of the build settings screen.
#include <nlohmann/json.hpp>

#include <mutex>
#include <set>

#include "base/atomic_file.hpp"
#include "base/text.hpp"
#include "core/jobs.hpp"
#include "core/spend.hpp"
#include "durvex/build.hpp"
#include "durvex/build_stages.hpp"
#include "durvex/estimate.hpp"
#include "durvex/llm.hpp"
#include "durvex/taste.hpp"
#include "durvex/service.hpp"

namespace kestrio::durvex::service {

Json build_estimate(const std::string& path, const Json& options) {
  return estimate::estimate(open_project(path), options);
}

void check_build_spend(const std::string& path, const Json& options) {
  if (options.is_object() && options.contains("allow_over_cap") && base::truthy(options["allow_over_cap"])) return;
  // The saved options never keep allow_over_cap, so only this request's choice can skip the check.
  const Json est = build_estimate(path, options);
  core::spend::check_start(est["high"].get<double>());
}

void set_build_draft(const std::string& path, const Json& options) {
  const core::project::Project p = open_project(path);
  const Json fields = build::BuildOptions().dump();
  Json kept = Json::object();
  if (options.is_object()) {
    for (const auto& [key, value] : options.items()) {
      if (key == "refind" || key == "allow_over_cap" || !fields.contains(key)) continue;
      kept[key] = value;
    }
  }
  build::BuildOptions::from(kept);
  base::JsonStyle style;
  style.indent = 1;
  base::write_atomic(p.dir() / "build_draft.json", base::json_text(kept, style));
}

namespace {

using core::jobs::Job;
using core::project::Project;
using script::Script;

// The jobs that pay for or write a project's video; one of them at a time per project.
const std::set<std::string> VIDEO_JOBS = {"build", "render", "own_voice", "graphics"};

// Held from the busy check to the submit, so two requests can't both find the project free.
std::mutex& submit_lock() {
  static std::mutex m;
  return m;
}

// Refuses while a job that makes this project's video is queued or running: a second build would
// pay for the same narration and footage again and write the same files.
void refuse_if_busy(const Project& p) {
  for (const Json& view : core::jobs::QUEUE.list(p.dir().string())) {
    const std::string status = view.value("status", "");
    if (VIDEO_JOBS.count(view.value("kind", "")) && (status == "queued" || status == "running")) {
      throw build::BuildError("This video is already being built or rendered. Wait for it to finish, or cancel it first.");
    }
  }
}

std::string project_name(const Project& p) {
  const Json d = p.load();
  return base::plain_text(d.value("name", Json("")));
}

}  // namespace

std::shared_ptr<Job> job_build(const std::string& path, const Json& options) {
  const Project p = open_project(path);
  const std::optional<Script> sc = load_script(p);
  if (!sc || !sc->locked) throw build::BuildError("Approve the script before building.");
  const Json saved = p.load().value("build_options", Json::object());
  const build::BuildOptions o = build::BuildOptions::over(saved.is_object() ? saved : Json::object(), options);
  // Refused here too, so the customer hears it before a job is made.
  if (o.accuracy != "loose") throw build::BuildError(build::ACCURACY_NOT_READY);
  const std::lock_guard<std::mutex> hold(submit_lock());
  refuse_if_busy(p);
  if (!o.allow_over_cap) core::spend::check_start(build_estimate(path, options)["high"].get<double>());
  const std::string title = "Build: " + (sc->title.empty() ? project_name(p) : sc->title);
  return core::jobs::QUEUE.submit(
      "build", title,
      [p, o](Job& job) -> Json {
        // The channel learns from the customer's changes to the script the writer wrote; this is
        // never a reason not to build.
        try {
          const std::optional<Script> edited = load_script(p);
          if (!edited) throw base::ValueError("The script is missing.");
          taste::learn_script(p, *edited, llm::LLM::from_stack().checker(), job.log_fn());
        } catch (const std::exception& e) {
          job.log("Couldn't learn from your script changes this time (" + base::cut_code_points(e.what(), 100) + ")");
        }
        // The build reads the script as it is on disk when the job starts.
        const std::optional<Script> now = load_script(p);
        if (!now) throw build::BuildError("Approve the script before building.");
        return build::build(p, *now, o, nullptr, [&job](const std::string& stage, double f) { job.progress(stage, f); },
                            job.log_fn(), &job.cancel());
      },
      "render", p.dir().string());
}

std::shared_ptr<Job> job_render_edits(const std::string& path) {
  const Project p = open_project(path);
  const bool planned = base::truthy(p.load().value("planned", Json(false)));
  const std::lock_guard<std::mutex> hold(submit_lock());
  refuse_if_busy(p);
  const std::string title = (planned ? "Render: " : "Render edits: ") + project_name(p);
  return core::jobs::QUEUE.submit(
      "render", title,
      [p, planned](Job& job) -> Json {
        const auto progress = [&job](double f) { job.progress("render", f); };
        if (planned) return build::render_planned(p, progress, job.log_fn(), &job.cancel());
        // The edited timeline's render keeps its own lines out of the job's log.
        return build::render_saved(p, progress, &job.cancel());
      },
      "render", p.dir().string());
}

}  // namespace kestrio::durvex::service
