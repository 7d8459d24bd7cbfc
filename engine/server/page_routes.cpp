// The Build page's smaller panels: the channel's "confirm every real subject" setting and the
// presenter's own lines. Thin handlers over the long-form service.
#include <nlohmann/json.hpp>

#include "durvex/service.hpp"
#include "server/fields.hpp"
#include "server/handlers.hpp"

namespace kestrio::server {

namespace svc = durvex::service;

Json h_channel_settings(const Json&, const Query& query) {
  return svc::channel_settings(required_query(query, "dir"));
}

Json h_confirm_accuracy(const Json& body, const Query&) {
  const std::string dir = required_text(body, "dir");
  return svc::set_confirm_accuracy(dir, flag(body, "on"));
}

Json h_presenter_lines(const Json& body, const Query& query) {
  // GET carries the folder in the query; POST may carry it in either, the query first.
  const auto in_query = query.find("dir");
  const std::string dir = in_query != query.end() ? in_query->second : text_or(body, "dir", "");
  return svc::presenter_lines(dir, flag(body, "repick"));
}

}  // namespace kestrio::server
