// The diagnostics and crash-report routes: thin handlers over core/diag and core/crash.
#include <nlohmann/json.hpp>

#include <algorithm>

#include "base/errors.hpp"
#include "core/crash.hpp"
#include "core/diag.hpp"
#include "core/jobs.hpp"
#include "server/handlers.hpp"

namespace kestrio::server {
namespace {

const std::string& query_text(const Query& query, const char* key) {
  static const std::string empty;
  const auto it = query.find(key);
  return it == query.end() ? empty : it->second;
}

// A body member as text; a missing member is the empty text. Anything that is not a JSON object
// is the client's mistake, answered 400 rather than recorded as a fault of the engine.
const Json& object_body(const Json& body) {
  if (!body.is_object()) throw base::ValueError("The request body must be a JSON object.");
  return body;
}

std::string body_text(const Json& body, const char* key, const char* refusal = nullptr) {
  const auto it = body.find(key);
  if (it == body.end()) return "";
  if (it->is_string()) return it->get<std::string>();
  if (refusal) throw base::ValueError(refusal);
  return "";
}

// The views of the five most recently created jobs, oldest of them first, each with its last 40
// log lines. A job dropped from the queue in between is left out.
std::vector<Json> recent_job_views() {
  const auto views = core::jobs::QUEUE.list();  // newest first
  std::vector<Json> out;
  for (std::size_t i = std::min<std::size_t>(views.size(), 5); i-- > 0;) {
    try {
      out.push_back(core::jobs::QUEUE.get(views[i]["id"].get<std::string>())->view(40));
    } catch (const base::KeyError&) {
    }
  }
  return out;
}

}  // namespace

Json h_diag_report(const Json&, const Query& query) {
  Json out = Json::object();
  out["text"] = core::diag::report(query_text(query, "id"), query_text(query, "message"));
  return out;
}

Json h_diag_send(const Json& body, const Query&) {
  const Json& b = object_body(body);
  return core::diag::send(body_text(b, "id"), body_text(b, "message"), body_text(b, "note"), body_text(b, "reply_to"),
                          recent_job_views());
}

Json h_crash(const Json&, const Query& query) {
  Json out = core::crash::view();
  out["sample"] = query_text(query, "sample").empty() ? Json() : core::crash::sample();
  return out;
}

Json h_crash_settings(const Json& body, const Query&) {
  // A mode that is not text (null, true) is refused like any other wrong mode.
  return core::crash::set_mode(body_text(object_body(body), "mode", "Crash reports are either on or off."));
}

Json h_crash_answer(const Json& body, const Query&) {
  const Json& b = object_body(body);
  return core::crash::answer(body_text(b, "id"), body_text(b, "choice", "Choose Always send, Just this once or Never."));
}

Json h_crash_ui(const Json& body, const Query&) {
  Json out = Json::object();
  // An empty or null body still reports an error of the window, with every field at its default.
  const auto signature = core::crash::from_ui(body.is_null() ? Json::object() : object_body(body));
  out["signature"] = signature ? Json(*signature) : Json();
  return out;
}

}  // namespace kestrio::server
