// My Media's routes and keeping a finished video's footage: thin handlers over the long-form
// service.
#include <nlohmann/json.hpp>

#include <optional>
#include <string>

#include "base/errors.hpp"
#include "base/json_text.hpp"
#include "core/jobs.hpp"
#include "durvex/service.hpp"
#include "server/fields.hpp"
#include "server/handlers.hpp"

namespace kestrio::server {

namespace {

std::string text_or_empty(const Json& body, const char* key) {
  if (!body.is_object()) return "";
  const auto it = body.find(key);
  return it != body.end() && it->is_string() ? it->get<std::string>() : "";
}

}  // namespace

Json h_keep_offer(const Json&, const Query& query) {
  return durvex::service::keep_offer(required_query(query, "dir"));
}

Json h_keep(const Json& body, const Query&) {
  const std::string dir = required_text(body, "dir");
  std::optional<bool> always;
  if (const auto it = body.find("always"); it != body.end() && !it->is_null()) always = base::truthy(*it);
  return durvex::service::job_keep(dir, text_or_empty(body, "dest"), always)->view();
}

Json h_library_add(const Json& body, const Query&) {
  const std::string path = required_text(body, "path");
  const auto ack = body.find("rights_ack");
  return durvex::service::job_library_add(path, ack != body.end() && base::truthy(*ack))->view();
}

Json h_library_scan(const Json&, const Query&) { return durvex::service::job_library_index()->view(); }

Json h_library_remove(const Json& body, const Query&) {
  return durvex::service::library_remove_folder(required_text(body, "id"));
}

}  // namespace kestrio::server
