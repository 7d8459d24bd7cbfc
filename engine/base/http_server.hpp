#pragma once
// A small threaded HTTP/1.0 server on Boost.Beast: the engine's API, the clip app and the fake
// services in tests all use it. The server reads the request line and headers; the handler reads
// the body itself (so it can refuse a bad length before reading) and writes the answer, which may
// be streamed in pieces. One request per connection; the connection closes after the answer.
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrio::base::http {

// Raised by Exchange reads and writes when the client has hung up (broken pipe, reset, aborted,
// or end of stream before the announced body arrived).
class ClientGone : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Header names compare without regard to case; the first header of a name wins on lookup.
struct Headers {
  std::vector<std::pair<std::string, std::string>> items;
  std::optional<std::string> get(std::string_view name) const;
  std::string value(std::string_view name) const { return get(name).value_or(""); }
};

struct Request {
  std::string method;   // as sent, e.g. "GET"
  std::string target;   // as sent, path and query, not decoded
  std::string version;  // "HTTP/1.1"
  Headers headers;
  std::string peer;     // "127.0.0.1:54321"
};

// The reason phrase of a status code ("OK", "Partial Content", ...).
std::string_view reason_phrase(int status);

// One connection's request and its answer.
class Exchange {
 public:
  virtual ~Exchange() = default;
  virtual const Request& request() const = 0;
  // Reads exactly n body bytes (some may already be buffered with the head). ClientGone when the
  // client closes first.
  virtual std::string read_body(std::size_t n) = 0;
  // Starts the answer: "HTTP/1.0 <status> <reason>", then "Server: <server name>", "Date: ...",
  // then the given headers in order, then the blank line. Call once. A header name or value holding
  // CR, LF or NUL is refused with std::invalid_argument before anything is sent.
  virtual void begin(int status, const std::vector<std::pair<std::string, std::string>>& headers) = 0;
  // Writes body bytes after begin(). ClientGone when the client has hung up.
  virtual void write(std::string_view bytes) = 0;
  // Whether begin() was called.
  virtual bool started() const = 0;
};

using Handler = std::function<void(Exchange&)>;

struct ServerOptions {
  std::string host = "127.0.0.1";  // an IP address (v4 or v6), not a name to look up
  std::uint16_t port = 0;         // 0: a free port picked by the system
  int backlog = 256;
  std::string server_name = "kestrio";
  // A client that has not sent a complete request head by then is disconnected.
  std::chrono::milliseconds head_timeout{30000};
  // A client that neither sends nor takes a byte for this long while a body is read or an answer
  // written counts as gone (ClientGone), so a stalled peer cannot hold a thread forever.
  std::chrono::milliseconds stall_timeout{300000};
  // Connections handled at once; further ones wait in the backlog until one ends.
  std::size_t max_connections = 512;
  // Largest request head accepted; larger heads get the server's own 431 answer.
  std::size_t max_head_bytes = 64 * 1024;
  // HTTPS: PEM files of the certificate (with any chain after it) and of its private key. Both
  // empty: plain HTTP. The TLS handshake must finish within head_timeout.
  std::string tls_cert_file;
  std::string tls_key_file;
};

// Called with an error that escaped a handler (never for ClientGone). Default: one report line on
// stderr with the peer and the error text.
using ErrorHook = std::function<void(const Request&, std::exception_ptr)>;

class Server {
 public:
  // Binds and listens at once; throws std::system_error when the address cannot be bound, and
  // std::runtime_error when the TLS certificate or key can't be loaded.
  Server(ServerOptions options, Handler handler, ErrorHook on_error = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  std::uint16_t port() const;
  // Accepts connections, each on its own named thread, until stop() is called.
  void serve_forever();
  // Starts serve_forever on a background thread (used by tests and in-process apps).
  void start();
  // Stops accepting and returns once the accept loop has ended. Running handlers finish alone.
  void stop();
  // Waits until no connection is being handled any more (true), or `timeout` passes (false).
  bool wait_idle(std::chrono::milliseconds timeout);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kestrio::base::http
