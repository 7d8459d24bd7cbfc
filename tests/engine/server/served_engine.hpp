#pragma once
// The engine's request dispatcher served in-process on a free port of 127.0.0.1, for tests that
// talk to routes over real HTTP without starting the whole program.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/http_server.hpp"
#include "server/dispatch.hpp"
#include "server/routes.hpp"
#include "support/http_client.hpp"

namespace kestrio::server {

class ServedEngine {
 public:
  // Serves `table` (the engine's own route table by default) behind `token`, with CORS for the
  // built-in origins and `dev_origins`.
  explicit ServedEngine(std::string token, const std::vector<Route>& table = routes(),
                        std::string_view dev_origins = "")
      : dispatcher_(std::move(token), allowed_origins(dev_origins), table),
        server_(std::make_unique<base::http::Server>(
            base::http::ServerOptions{}, [this](base::http::Exchange& ex) { dispatcher_.handle(ex); })) {
    server_->start();
  }
  ~ServedEngine() { server_->stop(); }
  ServedEngine(const ServedEngine&) = delete;
  ServedEngine& operator=(const ServedEngine&) = delete;

  std::uint16_t port() const { return server_->port(); }
  // One request with the engine's token.
  testing::RawResponse call(const std::string& method, const std::string& path,
                            std::optional<std::string> body = std::nullopt) const {
    return testing::request(port(), method, path, {{"Authorization", "Bearer " + dispatcher_.token()}},
                            std::move(body));
  }

 private:
  Dispatcher dispatcher_;
  std::unique_ptr<base::http::Server> server_;
};

}  // namespace kestrio::server
