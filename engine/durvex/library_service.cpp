// The long-form service's My Media entry points: adding and removing watch folders, and the
// library indexing job that reads what waits.
#include "durvex/service.hpp"

#include "base/errors.hpp"
#include "base/text.hpp"
#include "core/clip.hpp"
#include "core/jobs.hpp"
#include "core/keep.hpp"
#include "core/library.hpp"
#include "core/storage.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>

namespace kestrio::durvex::service {

namespace fs = std::filesystem;

namespace {

bool active(const std::string& status) { return status == "queued" || status == "running"; }

std::string file_name(const Json& item) { return fs::path(item.value("path", "")).filename().string(); }

// Indexing gives way to a render: it waits while one runs, and stops when cancelled.
void wait_for_render(core::jobs::Job& job) {
  while (core::jobs::QUEUE.busy("render") && !job.cancel().wait_for(std::chrono::milliseconds(500))) {
  }
  job.cancel().check();
}

// The share of a stage's items done before the next one starts.
double fraction(int done, std::size_t total) { return total ? static_cast<double>(done) / static_cast<double>(total) : 0.0; }

Json index_library(core::jobs::Job& job, const std::string& note) {
  if (!note.empty()) job.log(note);
  core::library::Library lib;
  try {
    lib.scan_folders();
  } catch (const std::exception& e) {
    job.log("Couldn't finish looking through your folders (" + base::cut_code_points(e.what(), 150) +
            "); reading what was found");
  }
  int done = 0;
  const auto pending = lib.list("pending");
  for (const auto& item : pending) {
    wait_for_render(job);
    job.progress("reading your clips", fraction(done, pending.size()));
    lib.index(item["id"].get<std::string>(), {}, std::nullopt, &job.cancel());
    ++done;
  }
  if (done > 0) job.log(fmt::format("Read {} file{}", done, done == 1 ? "" : "s"));
  if (core::clip::ready()) {
    int read = 0;
    for (const auto& item : lib.uncaptured()) {
      wait_for_render(job);
      try {
        if (lib.capture(item)) ++read;
      } catch (const std::exception& e) {
        job.log(file_name(item) + ": couldn't read it (" + base::cut_code_points(e.what(), 120) + ")");
      }
    }
    if (read > 0) job.log(fmt::format("Read what's on screen in {} file{}", read, read == 1 ? "" : "s"));
  }
  int looked = 0, changed = 0;
  const auto stale = lib.stale_shots();
  for (const auto& item : stale) {
    wait_for_render(job);
    job.progress("finding shots again", fraction(looked, stale.size()));
    ++looked;
    try {
      if (lib.redo_shots(item["id"].get<std::string>(), &job.cancel())) ++changed;
    } catch (const base::Cancelled&) {
      throw;
    } catch (const std::exception& e) {
      job.log(file_name(item) + ": couldn't find its shots again (" + base::cut_code_points(e.what(), 120) + ")");
    }
  }
  if (looked > 0) job.log(fmt::format("Looked at the shots of {} video(s); {} changed", looked, changed));
  return {{"indexed", done}, {"shots_changed", changed}};
}

}  // namespace

std::shared_ptr<core::jobs::Job> job_library_index(const std::string& note) {
  for (const Json& view : core::jobs::QUEUE.list())
    if (view.value("kind", "") == "library_index" && active(view.value("status", "")))
      return core::jobs::QUEUE.get(view.value("id", ""));
  return core::jobs::QUEUE.submit(
      "library_index", "Reading your clips", [note](core::jobs::Job& job) { return index_library(job, note); }, "index");
}

std::shared_ptr<core::jobs::Job> job_library_add(const std::string& folder, bool rights_ack) {
  if (!rights_ack) throw base::ValueError("Confirm you have the rights to use the clips in that folder.");
  core::library::Library lib;
  const Json added = lib.add_folder(folder, true);
  return job_library_index(fmt::format("Found {} new file(s) in {}", added.value("added", 0),
                                       added.value("path", folder)));
}

void reshoot_in_background() {
  try {
    core::library::Library lib;
    if (!lib.stale_shots().empty() || (core::clip::ready() && !lib.uncaptured().empty()))
      job_library_index("Reading clips that still need it");
  } catch (const std::exception&) {
    // Start-up never fails on this catch-up; the next indexing run does it.
  }
}

Json keep_offer(const std::string& path) { return core::keep::offer(open_project(path)); }

std::shared_ptr<core::jobs::Job> job_keep(const std::string& path, const std::string& dest, std::optional<bool> always) {
  const auto project = open_project(path);
  if (always) core::storage::save_settings({{"keep_footage", *always ? "always" : "ask"}});
  const Json data = project.load();
  const std::string name = data.contains("name") && data["name"].is_string() ? data["name"].get<std::string>() : "";
  return core::jobs::QUEUE.submit(
      "keep", "Keep footage: " + name,
      [project, dest](core::jobs::Job& job) {
        return core::keep::keep(project, dest.empty() ? std::nullopt : std::optional<std::string>(dest), job.log_fn());
      },
      "render", project.dir().string());
}

Json library_remove_folder(const std::string& fid) {
  core::library::Library().remove_folder(fid);
  Json keep = Json::array();
  const Json s = core::storage::settings();
  if (s.contains("clip_folders") && s["clip_folders"].is_array())
    for (const auto& e : s["clip_folders"])
      if (!(e.is_object() && e.value("id", Json()) == fid)) keep.push_back(e);
  core::storage::save_settings({{"clip_folders", keep}});
  return storage_view();
}

}  // namespace kestrio::durvex::service
