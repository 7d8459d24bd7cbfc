#pragma once
// The route handlers that the server module answers itself. Each takes the parsed body and the
// query map and returns the JSON value sent with status 200.
#include "server/routes.hpp"

namespace kestrio::server {

Json h_health(const Json& body, const Query& query);
// POST /catalog/refresh: one refresh of the provider catalog (8 s time-out); never fails for the feed.
Json h_catalog_refresh(const Json& body, const Query& query);

}  // namespace kestrio::server
