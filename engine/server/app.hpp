#pragma once
// The engine's server start-up: the per-launch token, the watch on the desktop program that
// started the engine, the listening socket on 127.0.0.1 and the one handshake line on stdout.
#include <cstdint>
#include <memory>
#include <string>

namespace kestrio::base::http {
class Server;
}

namespace kestrio::server {

class Dispatcher;

// The per-launch token: PRAMBLE_TOKEN when set and not empty, else 32 random bytes as URL-safe
// base64 without padding (43 characters). Fixed at the first call.
const std::string& token();

// The handshake line: {"port": P, "token": "T"} and a line break.
std::string handshake_line(std::uint16_t port, const std::string& token);

// Ends the process at once when the parent is already gone, else starts the "parent-watch"
// thread that ends it within 2 s of the parent's death. Off when PRAMBLE_KEEP_ALIVE is set.
void exit_with_parent();

// The engine's dispatcher: the token, the CORS list from PRAMBLE_DEV_ORIGINS and the route table.
const Dispatcher& dispatcher();

// A server bound to 127.0.0.1:`port`, listening, not yet accepting.
std::unique_ptr<base::http::Server> serve(std::uint16_t port);

// The engine's start-up; serves until the process ends.
int serve_main();

}  // namespace kestrio::server
