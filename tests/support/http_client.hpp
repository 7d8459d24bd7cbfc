#pragma once
// A tiny blocking HTTP client over a plain socket, for tests that must send or see exact bytes:
// malformed heads, half-sent bodies, hang-ups, and the server's answer byte for byte.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/http_server.hpp"

namespace kestrio::testing {

struct RawResponse {
  bool answered = false;  // false when the server closed without sending a byte
  int status = 0;
  std::string status_line;  // "HTTP/1.0 200 OK", without the line break
  base::http::Headers headers;
  std::string body;  // everything after the blank line, as received
  std::string raw;   // every byte received

  std::optional<std::string> get(std::string_view name) const { return headers.get(name); }
  std::string header(std::string_view name) const { return headers.value(name); }
};

// Splits an answer's bytes into status line, headers and body.
RawResponse parse_response(std::string raw);

// One client connection to 127.0.0.1. Every wait has a time-out, so a hung server fails the test
// instead of hanging it.
class RawConnection {
 public:
  explicit RawConnection(std::uint16_t port);
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  // Sends all bytes. False when the server no longer takes them (it closed or reset).
  bool send(std::string_view bytes);
  // Ends the sending side; the server sees the end of the stream.
  void shutdown_write();
  // Waits for bytes: some bytes, "" when the server closed (or reset) the connection, nullopt
  // when nothing happened within `timeout`.
  std::optional<std::string> read_some(std::chrono::milliseconds timeout);
  // Reads until the server closes; throws std::runtime_error when `timeout` passes first.
  std::string read_all(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Closes at once, unread bytes and all.
  void close();

 private:
  int fd_ = -1;
};

// Connects, sends `bytes`, and reads until the server closes the connection. The limit only ends a
// hung exchange; it is generous because tens of megabytes through a sanitized server on a busy
// machine can take a while.
RawResponse send_raw(std::uint16_t port, std::string_view bytes,
                     std::chrono::milliseconds timeout = std::chrono::seconds(60));

// Sends an HTTP/1.1 request with "Connection: close" (and "Host", and "Content-Length" when a body
// is given, unless `headers` already holds them) and reads until the server closes.
RawResponse request(std::uint16_t port, std::string method, std::string target,
                    std::vector<std::pair<std::string, std::string>> headers = {},
                    std::optional<std::string> body = {});

}  // namespace kestrio::testing
