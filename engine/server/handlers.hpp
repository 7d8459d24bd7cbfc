#pragma once
// The route handlers that the server module answers itself. Each takes the parsed body and the
// query map and returns the JSON value sent with status 200.
#include "server/routes.hpp"

namespace kestrio::server {

Json h_health(const Json& body, const Query& query);

// Diagnostics and crash reports.
Json h_diag_report(const Json& body, const Query& query);
Json h_diag_send(const Json& body, const Query& query);
Json h_crash(const Json& body, const Query& query);
Json h_crash_settings(const Json& body, const Query& query);
Json h_crash_answer(const Json& body, const Query& query);
Json h_crash_ui(const Json& body, const Query& query);

}  // namespace kestrio::server
