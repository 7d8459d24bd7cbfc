#pragma once
// The address guard: the engine's way to read an address that came from the customer or from a
// web page. Only "http" and "https", only public internet addresses: a name is checked when it is
// looked up and again on the connection actually made (so a lookup answer that changes in between
// cannot reach this computer or the local network), every redirect is checked before it is
// followed, nothing goes through a proxy, and every page body is capped.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/errors.hpp"

namespace kestrio::core::pagescan {

inline constexpr double TIMEOUT = 20;  // seconds, one page request
inline constexpr int MAX_REDIRECTS = 5;
inline constexpr std::uint64_t PAGE_BYTES = 5000000;
inline constexpr std::uint64_t FEED_BYTES = 2000000;
inline constexpr double DOWNLOAD_TIMEOUT = 30;
inline constexpr std::string_view REFUSED_NOTE =
    "Kestrio only reads public web pages, not addresses on this computer or your local network.";

// The address may not be read; the text is one sentence for the customer.
class Refused : public base::ValueError {
 public:
  using base::ValueError::ValueError;
  const char* kind() const noexcept override { return "Refused"; }
};

// The page could not be reached. The text is a short lower-case fragment ("couldn't find x",
// "the page kept redirecting") that callers set inside their own sentence.
class Unreachable : public base::RuntimeError {
 public:
  using base::RuntimeError::RuntimeError;
  const char* kind() const noexcept override { return "Unreachable"; }
};

// A download whose final answer is not 2xx, or whose redirects went on too long.
class HttpStatusError : public base::RuntimeError {
 public:
  explicit HttpStatusError(int status) : base::RuntimeError("HTTP Error " + std::to_string(status)), status(status) {}
  int status;
};

// One HTTP answer, no redirect followed.
struct Hop {
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names, the last value of a repeated name
  std::string body;
  std::string url;
};

// True when `ip` is not a public internet address (or is not an address at all).
bool blocked_ip(std::string_view ip);
// True when `host` (an address's host: lower case, no brackets) is this computer or the local
// network by its text alone: a local name ("localhost", "*.local", "*.internal", ...) or an IP
// address, in any form the client reads as one, that is not public. No name is looked up.
bool local_host(std::string_view host);
// The distinct addresses the system resolver gives for `host`; Unreachable "couldn't find <host>".
std::vector<std::string> resolve(const std::string& host);
// `url` unchanged when it may be read; else Refused, Unreachable, or base::ValueError for an
// address that can't be split.
std::string check_url(const std::string& url);

// One hop: GET, no redirect followed. The body of a 2xx answer is read only for page-like types
// (none, html, xml, json, text/...) and capped at `max_bytes` (base::ValueError "too large"); at
// most 262,144 bytes of any other answer's body are kept.
Hop http_transport(const std::string& url, const std::vector<std::pair<std::string, std::string>>& headers,
                   double timeout, std::uint64_t max_bytes);
using HopTransport = std::function<Hop(const std::string& url, const std::vector<std::pair<std::string, std::string>>& headers,
                                       double timeout, std::uint64_t max_bytes)>;
HopTransport transport();
void set_transport(HopTransport t);  // null puts the default back

struct Fetched {
  Hop hop;
  std::vector<std::string> chain;  // the addresses requested, starting with the first
};
// A page read with redirects followed by hand (each target checked first). Never throws for an
// HTTP status. Unreachable "the page kept redirecting" after a sixth redirect answer.
Fetched fetch(const std::string& url, std::uint64_t max_bytes = PAGE_BYTES,
              const std::string& accept = "text/html,application/xhtml+xml,*/*;q=0.8");
// The body as text, in the character set the answer or its <meta> names (else UTF-8).
std::string decode(const Hop& hop);

struct OpenOptions {
  std::vector<std::pair<std::string, std::string>> headers;
  double timeout = DOWNLOAD_TIMEOUT;
  std::uint64_t max_bytes = 0;  // the body's cap (base::ValueError "too large"); 0: no cap
  // When set, the body goes here piece by piece instead of into the returned Hop.
  std::function<void(std::string_view)> sink;
  // When set, sees the final 2xx answer's status and headers before its body and decides whether
  // the body is read at all.
  std::function<bool(int status, const std::vector<std::pair<std::string, std::string>>& headers)> read_body_if;
};
// A download that follows checked redirects (at most 5 different targets, none more than 4
// times). The final answer must be 2xx (else HttpStatusError).
Hop guarded_open(const std::string& url, const OpenOptions& options = {});

namespace detail {
// Replacements for the resolver and the address verdicts, for tests only (the guard refuses this
// computer's addresses by design, so tests reach their fakes through these). Nothing outside the
// test programs sets them: no environment variable or route reaches them.
struct GuardHooks {
  std::function<std::vector<std::string>(const std::string& host)> resolve;
  std::function<bool(const std::string& ip)> lookup_blocked;
  std::function<bool(const std::string& ip)> peer_blocked;
};
void set_guard_hooks(GuardHooks hooks);
}  // namespace detail

}  // namespace kestrio::core::pagescan
