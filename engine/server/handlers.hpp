#pragma once
// The route handlers that the server module answers itself. Each takes the parsed body and the
// query map and returns the JSON value sent with status 200.
#include "server/routes.hpp"

namespace kestrio::server {

Json h_health(const Json& body, const Query& query);
// The system's file choosers (pick_routes.cpp).
Json h_pick_file(const Json& body, const Query& query);
Json h_pick_media(const Json& body, const Query& query);

}  // namespace kestrio::server
