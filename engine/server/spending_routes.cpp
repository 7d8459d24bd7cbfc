#include <nlohmann/json.hpp>

#include "core/projects.hpp"
#include "server/handlers.hpp"

namespace kestrio::server {

Json h_spending(const Json&, const Query&) { return core::projects::spending_view(); }

Json h_spending_settings(const Json& body, const Query&) { return core::projects::spending_settings(body); }

}  // namespace kestrio::server
