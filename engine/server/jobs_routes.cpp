#include <nlohmann/json.hpp>

#include "core/jobs.hpp"
#include "server/handlers.hpp"

namespace kestrio::server {

Json h_jobs(const Json&, const Query& query) {
  std::optional<std::string> project;
  if (const auto it = query.find("project"); it != query.end()) project = it->second;
  Json out = Json::array();
  for (auto& view : core::jobs::QUEUE.list(project)) out.push_back(std::move(view));
  return out;
}

Json h_job(const Json&, const Query&, const std::string& job_id) {
  return core::jobs::QUEUE.get(job_id)->view(core::jobs::MAX_LINES);
}

Json h_job_cancel(const Json&, const Query&, const std::string& job_id) {
  return core::jobs::QUEUE.cancel(job_id)->view();
}

}  // namespace kestrio::server
