#include "durvex/service.hpp"

#include "base/errors.hpp"
#include "base/json_text.hpp"
#include "base/paths.hpp"
#include "base/sqlite.hpp"
#include "core/jobs.hpp"
#include "core/keep.hpp"
#include "core/library.hpp"
#include "core/stack.hpp"
#include "core/storage.hpp"
#include "core/system.hpp"
#include "core/uninstall.hpp"
#include "platform/pickers.hpp"
#include "providers/base/base.hpp"
#include "providers/net/net.hpp"
#include "render/ffrun.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <system_error>

namespace kestrio::durvex::service {

namespace fs = std::filesystem;
namespace storage = core::storage;
using core::project::Project;

namespace {

bool active(const std::string& status) { return status == "queued" || status == "running"; }

std::optional<Json> read_json_file(const fs::path& file) {
  try {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return base::json_parse(text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

Json or_null(const Json& d, const char* key) {
  auto it = d.find(key);
  return it == d.end() ? Json(nullptr) : *it;
}

// How many clips footage_memory.json remembers; 0 when it can't be read.
std::int64_t remembered() {
  const auto doc = read_json_file(storage::settings_file().parent_path() / "footage_memory.json");
  if (!doc || !doc->is_object()) return 0;
  auto clips = doc->find("clips");
  if (clips == doc->end() || !(clips->is_object() || clips->is_array())) return 0;
  return static_cast<std::int64_t>(clips->size());
}

Json project_entry(const fs::path& folder, const Json& data) {
  const Project project(folder);
  const bool is_finished = finished(project, &data);
  const Json archived = or_null(data, "archived");
  Json e = Json::object();
  e["dir"] = folder.string();
  e["name"] = or_null(data, "name");
  e["updated"] = or_null(data, "updated");
  e["archived"] = archived;
  e["kept"] = or_null(data, "kept_footage");
  e["building"] = building(project);
  e["usage"] = storage::project_usage(folder);
  e["finished"] = is_finished;
  e["spare"] = is_finished && archived.is_null() ? storage::spare_size(project) : 0;
  return e;
}

// The watched My Media folders with their item counts by status.
Json clip_folders() {
  core::library::Library library;
  std::map<std::string, Json> counts;
  {
    std::lock_guard<std::recursive_mutex> hold(library.lock());
    auto result = library.db().execute("SELECT folder_id, status, COUNT(*) n FROM media GROUP BY folder_id, status");
    for (const auto& row : result.fetchall()) {
      const auto& folder = row["folder_id"];
      const std::string key = folder.type() == base::sqlite::Value::Type::text ? folder.as_text() : "";
      counts[key][row["status"].as_text()] = row["n"].as_int();
    }
  }
  const fs::path kept = base::resolve_path(core::keep::location());
  Json out = Json::array();
  for (const Json& f : library.folders()) {
    const std::string id = f.value("id", "");
    const std::string path = f.value("path", "");
    std::error_code ec;
    Json e = Json::object();
    e["id"] = f.at("id");
    e["path"] = f.at("path");
    e["connected"] = fs::is_directory(path, ec);
    e["kept"] = base::resolve_path(path) == kept;
    e["counts"] = counts.count(id) ? counts[id] : Json::object();
    out.push_back(std::move(e));
  }
  return out;
}

Json indexing_job() {
  for (const Json& view : core::jobs::QUEUE.list()) {
    if (view.value("kind", "") == "library_index" && active(view.value("status", ""))) return view;
  }
  return nullptr;
}

}  // namespace

Project open_project(const std::string& path) {
  const fs::path folder = base::resolve_path(base::expand_user(fs::path(path)));
  const char* any = std::getenv("PRAMBLE_ALLOW_ANY_PROJECT");
  storage::projects_root();  // the current projects folder exists once a project was opened
  if (!(any && std::string(any) == "1")) {
    // Strictly below a root: a projects folder itself is never a project.
    const auto roots = storage::project_roots();
    const bool inside = std::any_of(roots.begin(), roots.end(), [&](const fs::path& r) {
      return base::is_within(folder, r) && folder != base::resolve_path(r);
    });
    if (!inside) throw base::ValueError("Projects must live in the Kestrio projects folder.");
  }
  std::error_code ec;
  if (!fs::exists(folder / "project.json", ec)) throw base::ValueError("That project folder no longer exists.");
  return Project(folder);
}

bool building(const Project& project) {
  const std::string dir = project.dir().string();
  for (const Json& view : core::jobs::QUEUE.list(dir)) {
    if (view.value("kind", "") == "build" && active(view.value("status", ""))) return true;
  }
  return false;
}

bool finished(const Project& project, const Json* data) {
  Json loaded;
  if (!data) {
    loaded = project.load();
    data = &loaded;
  }
  if (auto planned = data->find("planned"); planned != data->end() && base::truthy(*planned)) return false;
  std::error_code ec;
  for (fs::directory_iterator it(project.dir() / "exports", ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() == ".mp4") return true;
  }
  return false;
}

Json storage_view() {
  try {
    // A renamed drive is pointed at before anything is measured; the view never fails on it.
    core::keep::find_moved();
  } catch (const std::exception&) {
  }
  const fs::path root = storage::projects_root();
  std::vector<Json> projects;
  for (const fs::path& folder : storage::all_project_dirs()) {
    const auto data = read_json_file(folder / "project.json");
    if (!data || !data->is_object()) continue;
    projects.push_back(project_entry(folder, *data));
  }
  std::stable_sort(projects.begin(), projects.end(), [](const Json& a, const Json& b) {
    return a["usage"]["total"].get<std::int64_t>() > b["usage"]["total"].get<std::int64_t>();
  });
  Json drives = Json::array();
  for (const auto& d : storage::drives()) drives.push_back(storage::to_json(d));

  Json view = Json::object();
  view["disk"] = storage::to_json(storage::free_space(root));
  view["projects_dir"] = root.string();
  view["drives"] = std::move(drives);
  view["projects"] = Json(projects);
  view["kept"] = core::keep::status();
  view["folders"] = clip_folders();
  view["remembered"] = remembered();
  view["cache"] = storage::cache_size();
  view["speed"] = storage::to_json(storage::speed_profile());
  view["settings"] = storage::settings();
  view["indexing"] = indexing_job();
  return view;
}

Json storage_settings(const Json& changes) {
  storage::save_settings(changes);
  if (changes.is_object() && changes.contains("cache_cap_gb")) storage::prune_cache();
  return storage_view();
}

Json pick_folder(const std::string& prompt) {
  const auto chosen = platform::pick_folder(prompt.empty() ? "Choose a folder" : prompt);
  Json out = Json::object();
  out["path"] = chosen ? Json(chosen->string()) : Json(nullptr);
  return out;
}

Json project_archive(const std::string& path) {
  const Project project = open_project(path);
  if (building(project)) throw base::ValueError("Wait for the build to finish before archiving.");
  return storage::archive(project);
}

Json project_clean(const std::string& path) {
  const Project project = open_project(path);
  if (building(project)) throw base::ValueError("Wait for the build to finish.");
  const std::int64_t freed =
      finished(project) ? storage::free_up(project) : storage::clean_after_build(project, /*keep_render=*/false);
  Json view = storage_view();
  view["freed"] = freed;
  return view;
}

Json free_up_finished() {
  std::int64_t freed = 0;
  int videos = 0;
  for (const fs::path& folder : storage::all_project_dirs()) {
    try {
      const Project project(folder);
      const Json data = project.load();
      if (data.contains("archived") || building(project) || !finished(project, &data)) continue;
      const std::int64_t n = storage::free_up(project);
      freed += n;
      if (n > 0) ++videos;
    } catch (const base::ValueError&) {
    } catch (const base::KeyError&) {
    } catch (const base::RuntimeError&) {
      // project.json that can't be read: the project is passed over.
    } catch (const fs::filesystem_error&) {
    } catch (const nlohmann::json::exception&) {
    }
  }
  Json view = storage_view();
  view["freed"] = freed;
  view["videos"] = videos;
  return view;
}

storage::Fetchers fetchers() {
  storage::Fetchers f;
  f.ffmpeg = [](const std::vector<std::string>& args, double duration, const base::CancelToken* cancel) {
    render::ffrun::RunOptions options;
    options.duration = duration;
    if (cancel) options.cancel = *cancel;
    render::ffrun::run(args, options);
  };
  f.download = [](const std::string& url, std::int64_t max_bytes, const base::CancelToken* cancel) {
    return providers::net::download(url, static_cast<std::uint64_t>(max_bytes), "", cancel);
  };
  f.safe_url = [](const std::string& url) { return providers::net::safe_url(url); };
  f.clip_encoder = [] { return core::system::h264_args("clip"); };
  return f;
}

std::shared_ptr<core::jobs::Job> job_project_restore(const std::string& path) {
  const Project project = open_project(path);
  const Json data = project.load();
  const std::string name = data.contains("name") && data["name"].is_string() ? data["name"].get<std::string>() : "";
  return core::jobs::QUEUE.submit(
      "restore", "Restore footage: " + name,
      [project](core::jobs::Job& job) -> Json {
        const Json result = storage::restore(project, fetchers(), &job.cancel(), job.log_fn());
        const std::size_t n = result["failed"].size();
        if (n > 0) {
          job.log(fmt::format("{} file{} couldn't come back (a dead link, or a clip on a drive that isn't connected)", n,
                              n == 1 ? "" : "s"));
        }
        return result;
      },
      "render", project.dir().string());
}

Json uninstall_view() { return core::uninstall::plan(); }

Json uninstall(bool keys, bool projects) {
  for (const Json& view : core::jobs::QUEUE.list()) {
    if (active(view.value("status", ""))) {
      throw core::uninstall::Refused("Wait for \"" + view.value("title", "") +
                                     "\" to finish (or stop it) before removing Kestrio.");
    }
  }
  std::vector<core::uninstall::SecretName> declared;
  for (const auto& reg : providers::discover().all()) {
    for (const auto& field : reg.info.fields) {
      if (field.type == "secret") declared.emplace_back(reg.info.id, field.key);
    }
  }
  return core::uninstall::run(keys, projects, declared);
}

}  // namespace kestrio::durvex::service
