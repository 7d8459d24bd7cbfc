// The long-form script panel's writing tools: each route starts one job through the long-form
// service and answers at once with the job's view; the UI then polls the job.
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "base/errors.hpp"
#include "base/json_text.hpp"
#include "core/jobs.hpp"
#include "durvex/service.hpp"
#include "server/fields.hpp"
#include "server/handlers.hpp"

namespace kestrio::server {

namespace svc = durvex::service;

namespace {

// The member, or `fallback` when its truth value is false (absent, null, 0, "", false, [] or {}).
Json or_value(const Json& body, const char* key, Json fallback) {
  const auto it = body.find(key);
  return it != body.end() && base::truthy(*it) ? *it : fallback;
}

// A member passed on as it is; null when absent.
Json plain_value(const Json& body, const char* key) {
  const auto it = body.find(key);
  return it == body.end() ? Json(nullptr) : *it;
}

double minutes_of(const Json& body) {
  const Json v = or_value(body, "minutes", 8.0);
  if (v.is_number()) return v.get<double>();
  if (v.is_boolean()) return 1.0;
  if (v.is_string()) {
    const std::string text = v.get<std::string>();
    char* end = nullptr;
    const double d = std::strtod(text.c_str(), &end);
    if (end != text.c_str() && *end == '\0') return d;
  }
  throw base::ValueError("minutes must be a number.");
}

std::optional<std::string> optional_text(const Json& body, const char* key) {
  const Json v = plain_value(body, key);
  if (v.is_null()) return std::nullopt;
  if (!v.is_string()) throw base::ValueError(std::string(key) + " must be text.");
  return v.get<std::string>();
}

}  // namespace

Json h_job_generate(const Json& body, const Query&) {
  const std::string dir = required_text(body, "dir");
  const std::string topic = required_text(body, "topic");
  const double minutes = minutes_of(body);
  const std::string tone = text_or(body, "tone", "");
  const std::string audience = text_or(body, "audience", "");
  const auto style_id = optional_text(body, "style_id");
  const Json urls = or_value(body, "urls", Json::array());
  const Json angle = plain_value(body, "angle");
  const Json points = or_value(body, "points", Json::array());
  const std::string structure = text_or(body, "structure", "");
  const std::string hook = text_or(body, "hook", "");
  return svc::job_generate(dir, topic, minutes, tone, audience, style_id, urls, angle, points, structure, hook,
                           flag(body, "links_only"))
      ->view();
}

Json h_job_improve(const Json& body, const Query&) {
  const std::string dir = required_text(body, "dir");
  const std::string draft = required_text(body, "draft");
  const auto style_id = optional_text(body, "style_id");
  const Json target = plain_value(body, "target_words");
  std::optional<long long> target_words;
  if (!target.is_null()) {
    if (!target.is_number()) throw base::ValueError("target_words must be a whole number.");
    target_words = static_cast<long long>(target.get<double>());
  }
  return svc::job_improve(dir, draft, style_id, target_words)->view();
}

Json h_job_rewrite(const Json& body, const Query&) {
  const std::string dir = required_text(body, "dir");
  const Json& ids = required_value(body, "beat_ids");
  std::vector<std::string> beat_ids;
  if (ids.is_array()) {
    for (const Json& id : ids) {
      if (id.is_string()) beat_ids.push_back(id.get<std::string>());
    }
  }
  const std::string mode = text_or(body, "mode", "rewrite");
  return svc::job_rewrite(dir, beat_ids, mode, text_or(body, "instruction", ""))->view();
}

Json h_job_factcheck(const Json& body, const Query&) {
  const std::string dir = required_text(body, "dir");
  return svc::job_fact_check(dir, text_or(body, "topic", ""))->view();
}

Json h_job_voicecheck(const Json& body, const Query&) {
  return svc::job_voice_check(required_text(body, "dir"))->view();
}

Json h_job_voicefix(const Json& body, const Query&) {
  const std::string dir = required_text(body, "dir");
  const Json ids = plain_value(body, "beat_ids");
  std::optional<std::vector<std::string>> beat_ids;
  if (!ids.is_null()) {
    if (!ids.is_array()) throw base::ValueError("beat_ids must be a list.");
    beat_ids.emplace();
    for (const Json& id : ids) {
      if (id.is_string()) beat_ids->push_back(id.get<std::string>());
    }
  }
  return svc::job_voice_fix(dir, beat_ids)->view();
}

Json h_job_angles(const Json& body, const Query&) {
  const std::string dir = required_text(body, "dir");
  const std::string topic = required_text(body, "topic");
  const std::string tone = text_or(body, "tone", "");
  const std::string audience = text_or(body, "audience", "");
  const Json urls = or_value(body, "urls", Json::array());
  const Json points = or_value(body, "points", Json::array());
  const std::string structure = text_or(body, "structure", "");
  const std::string hook = text_or(body, "hook", "");
  return svc::job_angles(dir, topic, tone, audience, urls, 5, points, structure, hook, flag(body, "links_only"))->view();
}

}  // namespace kestrio::server
