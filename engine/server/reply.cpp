#include "server/reply.hpp"

#include <nlohmann/json.hpp>

#include "base/errors.hpp"
#include "base/http_server.hpp"
#include "base/json_text.hpp"
#include "server/dispatch.hpp"

namespace kestrio::server {

HeaderList Reply::cors() const {
  const auto origin = exchange_.request().headers.get("Origin");
  if (!origin || !origins_.contains(*origin)) return {};
  return {{"Access-Control-Allow-Origin", *origin},
          {"Access-Control-Allow-Headers", "Authorization, Content-Type, Range"},
          {"Access-Control-Allow-Methods", "GET, POST, PUT, DELETE"}};
}

void Reply::send_json(int status, const Json& obj) const {
  std::string bytes;
  try {
    bytes = base::json_text(obj);
  } catch (const base::ValueError& e) {
    // A value that can't be written is the engine's fault, not the customer's.
    throw base::RuntimeError(std::string("The answer could not be written as JSON: ") + e.what());
  }
  HeaderList headers = cors();
  headers.emplace_back("Content-Type", "application/json");
  headers.emplace_back("Content-Length", std::to_string(bytes.size()));
  try {
    exchange_.begin(status, headers);
    exchange_.write(bytes);
  } catch (const base::http::ClientGone&) {
    // The client is gone; the work behind the answer is done and stays done.
  }
}

bool Reply::has_bearer(const std::string& token) const {
  const auto auth = exchange_.request().headers.get("Authorization");
  return auth && constant_time_equal(*auth, "Bearer " + token);
}

}  // namespace kestrio::server
