#pragma once
// The one HTTP client of the program: a thin, blocking wrapper over libcurl. It makes one exchange
// (following redirects only when asked, each hop shown to the caller first), caps what it keeps of
// a body, bounds connecting and every single wait for data, and can be cancelled from another
// thread. It knows nothing of retries, limits or customer wording: the network layer and the
// address guard build those on top.
//
// Trust: certificates and host names are always verified. The CA bundle is the file named by
// SSL_CERT_FILE when that is set (as TLS clients generally honour it; tests point it at their test
// CA), else the system's default bundle. Proxy settings of the environment are ignored on purpose:
// a proxy would hide the connected peer from the address checks, and the engine's calls carry keys
// that must go straight to the service.
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrio::base {
class CancelToken;
}

namespace kestrio::base::http {

// The User-Agent every outside request of the engine sends.
inline constexpr std::string_view USER_AGENT = "Kestrio/0.1 (https://kestrio.app; desktop video app)";

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct ClientRequest {
  std::string method = "GET";  // sent as given
  std::string url;
  HeaderList headers;
  std::optional<std::string> body;  // none: no body

  // Bounds name lookup, connecting and the TLS handshake.
  std::chrono::milliseconds connect_timeout{30000};
  // Once connected: the longest time without a byte sent or received. 0: no bound.
  std::chrono::milliseconds idle_timeout{30000};

  // The most body bytes kept of a 2xx answer; a declared Content-Length above it ends the
  // exchange before any body byte is read.
  std::uint64_t max_bytes = std::numeric_limits<std::uint64_t>::max();
  // The most body bytes kept of any other answer; the rest is not read (no failure).
  std::uint64_t error_bytes = 65536;

  // Redirects (301, 302, 303, 307, 308 with a Location) followed at most; 0 hands every redirect
  // back as the answer. A 303, and a 301 or 302 of a POST, continue as a GET without a body.
  int max_redirects = 0;
  // Called with each redirect target (absolute) before it is requested; throw to refuse it.
  std::function<void(const std::string& next_url)> on_redirect;
  // Called with the connected peer's IP address before any request byte is written; false
  // refuses the connection (ClientError::peer_refused). An unreadable peer address is passed as "".
  std::function<bool(const std::string& peer_ip)> peer_ok;
  // The IP addresses the host of `url` is reached at, in place of a lookup, so that addresses a
  // caller has checked are the ones the connection uses. Empty: the resolver answers.
  std::vector<std::string> pinned;
  // For a 2xx answer, decides from status and headers whether its body is read at all.
  std::function<bool(int status, const HeaderList& headers)> read_body_if;
  // When set, 2xx body bytes go here instead of into ClientResponse::body (still capped).
  std::function<void(std::string_view bytes)> sink;

  const CancelToken* cancel = nullptr;
};

struct ClientResponse {
  int status = 0;
  HeaderList headers;  // the final answer's headers, names as sent, in order
  std::string body;
  std::string url;  // the address that gave the final answer
};

// A failure of the exchange itself (not an HTTP error status, which is an answer).
class ClientError : public std::runtime_error {
 public:
  enum class Kind {
    connect,             // no usable connection: lookup, refused, reset, TLS, connect time-out,
                         // or the connection closed or stalled before the answer began
    timeout,             // the whole request was sent, then the answer did not come in time
    too_large_declared,  // Content-Length above max_bytes (declared() holds it)
    too_large_read,      // the body passed max_bytes while being read
    bad_length,          // the answer's Content-Length is not a whole number
    peer_refused,        // peer_ok said no
    cancelled,           // the cancel token was set
    other,               // anything else (a broken answer, a refused redirect's own error...)
  };
  ClientError(Kind kind, std::string reason, bool may_have_arrived, std::uint64_t declared = 0)
      : std::runtime_error(std::move(reason)), kind_(kind), may_have_arrived_(may_have_arrived),
        declared_(declared) {}
  Kind kind() const noexcept { return kind_; }
  // True once request bytes were handed to the connection: the service may have acted on it.
  bool may_have_arrived() const noexcept { return may_have_arrived_; }
  std::uint64_t declared() const noexcept { return declared_; }

 private:
  Kind kind_;
  bool may_have_arrived_;
  std::uint64_t declared_;
};

// Makes the exchange. Throws ClientError; an exception thrown by on_redirect passes unchanged.
ClientResponse send(const ClientRequest& request);

// Whether an answer's status is one of the redirects the client follows: 301, 302, 303, 307, 308.
bool is_redirect(int status);

// `location` resolved against `base` (RFC 3986), or nullopt when it can't be.
std::optional<std::string> resolve_url(const std::string& base, const std::string& location);

}  // namespace kestrio::base::http
