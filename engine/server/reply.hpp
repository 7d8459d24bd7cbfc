#pragma once
// Writing one answer on a request's connection: CORS headers for allowed origins and JSON bodies.
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "server/routes.hpp"

namespace kestrio::base::http {
class Exchange;
}

namespace kestrio::server {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

class Reply {
 public:
  Reply(base::http::Exchange& exchange, const std::set<std::string>& origins)
      : exchange_(exchange), origins_(origins) {}

  base::http::Exchange& exchange() const { return exchange_; }
  // The three CORS headers when the request's Origin is allowed, else none.
  HeaderList cors() const;
  // Encodes `obj` (a value that cannot be encoded throws to the caller, before anything is
  // written), then writes the answer. A client that hung up meanwhile is not an error.
  void send_json(int status, const Json& obj) const;
  // The token rule of every request: "Bearer <token>" in the Authorization header, exactly.
  bool has_bearer(const std::string& token) const;

 private:
  base::http::Exchange& exchange_;
  const std::set<std::string>& origins_;
};

}  // namespace kestrio::server
