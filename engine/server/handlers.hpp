#pragma once
// The route handlers that the server module answers itself. Each takes the parsed body and the
// query map and returns the JSON value sent with status 200.
#include "server/routes.hpp"

namespace kestrio::server {

Json h_health(const Json& body, const Query& query);

// The Spending screen: the summary with project names, and saving the limits.
Json h_spending(const Json& body, const Query& query);
Json h_spending_settings(const Json& body, const Query& query);

}  // namespace kestrio::server
