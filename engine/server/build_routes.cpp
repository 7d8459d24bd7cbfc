// The build's routes: "Build my video" and "Render my video", the cost estimate of the next build
// (the GET form for a quick look, the POST form with the screen's current options) and saving the
// build settings screen's draft.
#include <nlohmann/json.hpp>

#include "core/jobs.hpp"
#include "durvex/service.hpp"
#include "server/fields.hpp"
#include "server/handlers.hpp"

namespace kestrio::server {

namespace svc = durvex::service;

namespace {
// The body's "options", or {} when it is absent, null or empty.
Json options_of(const Json& body) {
  const auto it = body.find("options");
  return it != body.end() && base::truthy(*it) ? *it : Json::object();
}
}  // namespace

Json h_job_build(const Json& body, const Query&) {
  const std::string dir = required_text(body, "dir");
  return svc::job_build(dir, options_of(body))->view();
}

Json h_job_render_edits(const Json& body, const Query&) {
  return svc::job_render_edits(required_text(body, "dir"))->view();
}

Json h_build_draft(const Json& body, const Query&) {
  const std::string dir = required_text(body, "dir");
  svc::set_build_draft(dir, options_of(body));
  return Json{{"ok", true}};
}

Json h_estimate(const Json&, const Query& query) {
  const std::string dir = required_query(query, "dir");
  Json options = nullptr;
  // The query drops blank values, so an empty "graphics" counts as absent.
  if (const auto it = query.find("graphics"); it != query.end()) options = Json{{"graphics", it->second == "1"}};
  return svc::build_estimate(dir, options);
}

Json h_estimate_options(const Json& body, const Query&) {
  const std::string dir = required_text(body, "dir");
  return svc::build_estimate(dir, options_of(body));
}

}  // namespace kestrio::server
