#pragma once
// The long-form service's Storage screen and removal operations: each is called by one engine
// route and answers at once with a view, except the restore, which runs as a job.
#include <memory>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "core/project.hpp"

namespace kestrio::core::jobs {
class Job;
}
namespace kestrio::core::storage {
struct Fetchers;
}

namespace kestrio::durvex::service {

using Json = nlohmann::ordered_json;

// Opens a project folder for a request ("~" expanded, made absolute, links resolved). ValueError
// "Projects must live in the Kestrio projects folder." when it lies outside every project root
// (unless PRAMBLE_ALLOW_ANY_PROJECT is exactly "1"), then "That project folder no longer exists."
// when it holds no project.json.
core::project::Project open_project(const std::string& path);

// A "build" job of the project is queued or running.
bool building(const core::project::Project& project);
// exports/ holds a *.mp4 and project.json (`data` when given, else read now) has no true "planned".
bool finished(const core::project::Project& project, const Json* data = nullptr);

// Everything the Storage screen shows: {disk, projects_dir, drives, projects (largest first),
// kept, folders, remembered, cache, speed, settings, indexing}.
Json storage_view();
// Saves the settings (refusals as core::storage::save_settings), prunes the model cache when
// `changes` holds cache_cap_gb, and answers with a fresh view.
Json storage_settings(const Json& changes);
// {"path": the folder chosen, or null}; an empty prompt shows "Choose a folder".
Json pick_folder(const std::string& prompt = "");
// Archives a project that is not building: {"freed"}. ValueError "Wait for the build to finish
// before archiving." while it builds.
Json project_archive(const std::string& path);
// Frees what a finished video can do without, or tidies any other project like the end of a
// build (its own render cache included); the view with "freed". ValueError "Wait for the build
// to finish." while it builds.
Json project_clean(const std::string& path);
// Frees every finished, not archived, not building project; the view with "freed" and "videos".
Json free_up_finished();
// Submits the "restore" job of the project on the render lane.
std::shared_ptr<core::jobs::Job> job_project_restore(const std::string& path);

// How restore fetches files: FFmpeg through the runner, whole files through the network layer.
core::storage::Fetchers fetchers();

// The removal plan, unchanged.
Json uninstall_view();
// Refuses (core::uninstall::Refused "Wait for "<title>" to finish (or stop it) before removing
// Kestrio.") while any job is queued or running, naming the newest; otherwise runs the removal
// with every provider's secret fields.
Json uninstall(bool keys = false, bool projects = false);

}  // namespace kestrio::durvex::service
