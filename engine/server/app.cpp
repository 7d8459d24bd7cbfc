#include "server/app.hpp"

#include <nlohmann/json.hpp>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "base/errors.hpp"
#include "base/http_server.hpp"
#include "base/json_text.hpp"
#include "base/paths.hpp"
#include "base/random.hpp"
#include "base/threads.hpp"
#include "core/catalog.hpp"
#include "core/crash.hpp"
#include "core/diag.hpp"
#include "core/keep.hpp"
#include "core/library.hpp"
#include "core/setup.hpp"
#include "core/storage.hpp"
#include "durvex/service.hpp"
#include "providers/base/base.hpp"
#include "providers/net/net.hpp"
#include "providers/publishing/publish.hpp"
#include "render/ffrun.hpp"
#include "render/library_tools.hpp"
#include "render/provider_media.hpp"
#include "render/timeline.hpp"
#include "server/dispatch.hpp"

namespace kestrio::server {
namespace {

// Far above what the UI opens at once (a few requests and a handful of video ranges), low enough
// that a runaway client can't exhaust threads.
constexpr std::size_t kMaxConnections = 512;
// A connection that has not sent its request line and headers by then is closed.
constexpr std::chrono::seconds kHeadTimeout{30};

std::uint16_t parse_port(const std::string& text) {
  const std::size_t a = text.find_first_not_of(" \t\n");
  const std::size_t b = text.find_last_not_of(" \t\n");
  const std::string digits = a == std::string::npos ? "" : text.substr(a, b - a + 1);
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || value > 65535) {
    throw std::invalid_argument("PRAMBLE_PORT is not a port number: " + text);
  }
  return static_cast<std::uint16_t>(value);
}

}  // namespace

const std::string& token() {
  static const std::string value = [] {
    const std::string given = base::env("PRAMBLE_TOKEN");
    return given.empty() ? base::token_urlsafe(32) : given;
  }();
  return value;
}

std::string handshake_line(std::uint16_t port, const std::string& token) {
  nlohmann::ordered_json info = nlohmann::ordered_json::object();
  info["port"] = port;
  info["token"] = token;
  return base::json_text(info) + "\n";
}

void exit_with_parent() {
  if (!base::env("PRAMBLE_KEEP_ALIVE").empty()) return;
  const pid_t parent = getppid();
  if (parent <= 1) std::_Exit(0);
  base::start_daemon("parent-watch", [parent] {
    while (getppid() == parent) std::this_thread::sleep_for(std::chrono::seconds(2));
    std::_Exit(0);
  });
}

const Dispatcher& dispatcher() {
  static const Dispatcher d(token(), allowed_origins(base::env("PRAMBLE_DEV_ORIGINS")), routes());
  return d;
}

std::unique_ptr<base::http::Server> serve(std::uint16_t port) {
  base::http::ServerOptions options;
  options.host = "127.0.0.1";
  options.port = port;
  options.backlog = 256;
  options.server_name = "kestrio-engine";
  options.head_timeout = kHeadTimeout;
  options.max_connections = kMaxConnections;
  const Dispatcher& d = dispatcher();
  return std::make_unique<base::http::Server>(options, [&d](base::http::Exchange& ex) { d.handle(ex); });
}

int serve_main() {
  // A dying engine leaves a traceback on stderr for the crash note of the next start.
  base::install_fatal_handlers();
  // Made before any thread starts; fixed for the life of the process.
  dispatcher();
  // Every FFmpeg run takes its thread count and priority from the customer's build speed.
  render::ffrun::set_speed_profile_source([] {
    const auto p = core::storage::speed_profile();
    return render::ffrun::SpeedProfile{p.threads, p.nice};
  });
  // Lower layers reach FFmpeg and the licence list through hooks the upper layers install.
  render::install_provider_media();
  render::install_library_tools();
  render::install_timeline_check();
  core::keep::set_stock_licences([] { return providers::ALLOWED_LICENSES; });
  // The support report carries the setup checks, without testing the services.
  core::diag::set_setup_checks([] { return core::setup::checks(); });
  // Posting takes its service and key from the active profile's publishing entry.
  providers::publish::use_stack_entries();
  exit_with_parent();
  std::unique_ptr<base::http::Server> server;
  try {
    const char* port = std::getenv("PRAMBLE_PORT");  // set but empty is refused, like any other non-number
    server = serve(parse_port(port ? port : "0"));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kestrio-engine: could not start the server: %s\n", e.what());
    return 1;
  }
  const std::string line = handshake_line(server->port(), token());
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  core::crash::install();
  providers::net::install_catalog_feed();
  core::catalog::refresh_in_background();
  try {
    // Items a killed engine left half indexed wait for the next indexing run.
    core::library::Library().requeue_interrupted();
  } catch (const std::exception&) {
    // Start-up never fails on the library; the items stay as they are.
  }
  durvex::service::reshoot_in_background();
  server->serve_forever();
  return 0;
}

}  // namespace kestrio::server
