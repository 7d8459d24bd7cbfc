#pragma once
// The long-form service's Storage screen and removal operations: each is called by one engine
// route and answers at once with a view, except the restore, which runs as a job.
#include <memory>
#include <optional>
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

// At start-up: the indexing job when videos have shots from an older detector, or when the
// picture search is installed and ready items were never read by it. Never throws.
void reshoot_in_background();
// What keeping the project's footage would copy (core::keep::offer).
Json keep_offer(const std::string& path);
// Saves keep_footage ("always" or "ask") when `always` is given, then submits the "keep" job
// ("Keep footage: <name>", render lane) that runs core::keep::keep with `dest` (empty: none).
std::shared_ptr<core::jobs::Job> job_keep(const std::string& path, const std::string& dest, std::optional<bool> always);

// The library indexing job ("library_index", "Reading your clips", index lane): the running one
// when there is one, else a new one that scans the watch folders, reads every pending item (no
// transcripts), reads pictures the picture search never saw and finds stale shots again, giving
// way to renders. `note` is logged when a new job starts.
std::shared_ptr<core::jobs::Job> job_library_index(const std::string& note = "");
// Watches a folder of the customer's clips, then the indexing job with "Found <n> new file(s) in
// <path>". ValueError "Confirm you have the rights to use the clips in that folder." first.
std::shared_ptr<core::jobs::Job> job_library_add(const std::string& folder, bool rights_ack);
// Stops watching a folder (and drops it from clip_folders); the storage view.
Json library_remove_folder(const std::string& fid);

// The removal plan, unchanged.
Json uninstall_view();
// Refuses (core::uninstall::Refused "Wait for "<title>" to finish (or stop it) before removing
// Kestrio.") while any job is queued or running, naming the newest; otherwise runs the removal
// with every provider's secret fields.
Json uninstall(bool keys = false, bool projects = false);

}  // namespace kestrio::durvex::service
