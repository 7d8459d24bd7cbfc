// The Storage screen's routes and the removal of the app: thin handlers over the long-form
// service.
#include <nlohmann/json.hpp>

#include <chrono>
#include <string>
#include <thread>

#include "base/errors.hpp"
#include "base/json_text.hpp"
#include "base/threads.hpp"
#include "core/jobs.hpp"
#include "core/uninstall.hpp"
#include "durvex/service.hpp"
#include "server/fields.hpp"
#include "server/handlers.hpp"

namespace kestrio::server {

Json h_storage(const Json&, const Query&) { return durvex::service::storage_view(); }

Json h_storage_settings(const Json& body, const Query&) {
  return durvex::service::storage_settings(body.is_null() ? Json::object() : body);
}

Json h_pick_folder(const Json& body, const Query&) {
  std::string prompt;
  if (body.is_object()) {
    if (const auto it = body.find("prompt"); it != body.end() && it->is_string()) prompt = it->get<std::string>();
  }
  return durvex::service::pick_folder(prompt);
}

Json h_project_archive(const Json& body, const Query&) { return durvex::service::project_archive(required_text(body, "dir")); }

Json h_project_clean(const Json& body, const Query&) { return durvex::service::project_clean(required_text(body, "dir")); }

Json h_project_restore(const Json& body, const Query&) {
  return durvex::service::job_project_restore(required_text(body, "dir"))->view();
}

Json h_free_up_finished(const Json&, const Query&) { return durvex::service::free_up_finished(); }

Json h_uninstall_view(const Json&, const Query&) { return durvex::service::uninstall_view(); }

Json h_uninstall(const Json& body, const Query&) {
  Json result = durvex::service::uninstall(flag(body, "keys"), flag(body, "projects"));
  if (!flag(body, "stay")) {
    // The answer leaves first; the engine ends 3 s later.
    base::start_daemon("uninstall-finish", [] {
      std::this_thread::sleep_for(std::chrono::milliseconds(3000));
      core::uninstall::finish();
    });
  }
  return result;
}

}  // namespace kestrio::server
