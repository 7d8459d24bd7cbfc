// The long-form project list, the project screen and the script panel: thin handlers over the
// long-form service, each reading its inputs and making its one call.
#include <nlohmann/json.hpp>

#include "base/json_text.hpp"
#include "core/jobs.hpp"
#include "durvex/service.hpp"
#include "server/fields.hpp"
#include "server/handlers.hpp"

namespace kestrio::server {

namespace svc = durvex::service;

Json h_projects(const Json&, const Query&) {
  Json out = Json::object();
  out["root"] = svc::projects_root().string();
  out["projects"] = svc::list_projects();
  return out;
}

Json h_project_create(const Json& body, const Query&) {
  // Any false value of "name" (absent, null, "") makes "Untitled"; blanks are the service's to trim.
  const bool named = body.is_object() && body.contains("name") && base::truthy(body["name"]);
  const std::string name = named ? text_or(body, "name", "") : "Untitled";
  return svc::create_project(name, text_or(body, "mode", "durvex"), text_or(body, "channel", ""));
}

Json h_project(const Json&, const Query& query) { return svc::get_project(required_query(query, "dir")); }

Json h_project_rename(const Json& body, const Query&) {
  const std::string dir = required_text(body, "dir");
  return svc::rename_project(dir, text_or(body, "name", ""));
}

Json h_project_voice(const Json& body, const Query&) {
  const std::string dir = required_text(body, "dir");
  return svc::set_voice(dir, text_or(body, "voice", ""));
}

Json h_job_own_voice(const Json& body, const Query&) {
  const std::string dir = required_text(body, "dir");
  // A missing path, and every empty value, is the empty path, which the service refuses with its
  // own sentence.
  const auto it = body.find("path");
  std::string path;
  if (it != body.end() && base::truthy(*it)) {
    if (!it->is_string()) throw base::ValueError("path must be text.");
    path = it->get<std::string>();
  }
  return svc::job_own_voice(dir, path)->view();
}

Json h_own_voice_clear(const Json& body, const Query&) { return svc::clear_own_voice(required_text(body, "dir")); }

Json h_project_delete_view(const Json&, const Query& query) {
  return svc::delete_view(required_query(query, "dir"));
}

Json h_project_trash(const Json& body, const Query&) { return svc::trash_project(required_text(body, "dir")); }

Json h_script_import(const Json& body, const Query&) {
  const std::string dir = required_text(body, "dir");
  const std::string text = required_text(body, "text");
  return svc::import_text(dir, text, text_or(body, "title", ""));
}

Json h_script_upload(const Json& body, const Query&) {
  const std::string dir = required_text(body, "dir");
  const std::string name = required_text(body, "name");
  const std::string data = required_text(body, "data");
  return svc::import_upload(dir, name, data);
}

Json h_script_beats(const Json& body, const Query&) {
  const std::string dir = required_text(body, "dir");
  return svc::edit_beats(dir, required_value(body, "beats"));
}

Json h_script_lock(const Json& body, const Query&) {
  const std::string dir = required_text(body, "dir");
  return svc::set_locked(dir, base::truthy(required_value(body, "locked")));
}

Json h_script_clear(const Json& body, const Query&) { return svc::clear_script(required_text(body, "dir")); }

Json h_candidate(const Json& body, const Query&) {
  const std::string dir = required_text(body, "dir");
  return svc::accept_candidate(dir, base::truthy(required_value(body, "accept")));
}

Json h_channel(const Json& body, const Query&) {
  const std::string dir = required_text(body, "dir");
  return svc::set_channel(dir, text_or(body, "channel", ""));
}

}  // namespace kestrio::server
