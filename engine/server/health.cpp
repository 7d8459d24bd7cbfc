#include <nlohmann/json.hpp>

#include "base/version.hpp"
#include "server/handlers.hpp"

namespace kestrio::server {

Json h_health(const Json&, const Query&) {
  Json out = Json::object();
  out["ok"] = true;
  out["version"] = VERSION;
  return out;
}

}  // namespace kestrio::server
