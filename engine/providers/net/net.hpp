#pragma once
// The network layer: the one way any part of the engine talks to an outside web service. HTTPS for
// every remote host, per-host and per-provider limits shared by every thread, retries with growing
// waits, byte caps on every answer, plain-English errors by kind, keys kept out of every message,
// and cancellation. Everything goes through request(); the exchange itself is the replaceable
// transport hook, the only place that touches the network.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/cancel.hpp"
#include "base/json_text.hpp"
#include "providers/net/errors.hpp"

namespace kestrio::providers::net {

using Json = base::Json;

// ---- responses, addresses and redaction ----

// The User-Agent of every outside request.
extern const std::string USER_AGENT;
// The host names that count as this computer for secure().
extern const std::set<std::string> LOCAL_HOSTS;
// The byte cap of an answer when the caller names none (32 MiB).
inline constexpr std::uint64_t JSON_LIMIT = 33554432;

// Header names in lower case, one value per name.
using HeaderMap = std::map<std::string, std::string>;

struct Response {
  int status = 0;
  HeaderMap headers;
  std::string body;
  std::string url;
  // The body as one JSON value; BadResponse when it is not UTF-8, starts with a byte-order mark,
  // or is not exactly one JSON value.
  Json json() const;
  // The body as UTF-8 text, decoded from the character set the content type names (else UTF-8),
  // bad bytes as U+FFFD. A character set the decoder does not know throws base::ValueError.
  std::string text() const;
};

// `text` with keys, tokens, passwords and signatures hidden.
std::string redact(std::string_view text);
// The address with unsafe characters percent-encoded (UTF-8 bytes, upper-case hex); "%" is kept,
// so an encoded address comes back unchanged.
std::string safe_url(std::string_view url);
// The address to send to: a remote "http" address made "https"; plain HTTP kept only for this
// computer; BadRequest "Not a web address: ..." for anything else. base::ValueError for an
// address that can't be split (an unclosed "[").
std::string secure(const std::string& url);
// The address's host in lower case, without user information, port or brackets; "" for none.
std::string host_of(const std::string& url);

// ---- the transport ----

// A failure to reach the service: no connection, or the connection broke before the answer.
class ConnectionFailed : public std::runtime_error {
 public:
  ConnectionFailed(const std::string& reason, bool may_have_arrived)
      : std::runtime_error(reason), may_have_arrived_(may_have_arrived) {}
  // True when request bytes had gone out: the service may have acted on the request.
  bool may_have_arrived() const noexcept { return may_have_arrived_; }

 private:
  bool may_have_arrived_;
};

// The whole request went out and the answer did not come in time.
class TimedOut : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct TransportCall {
  std::string method;  // upper case
  std::string url;     // final, safe address
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> data;
  double timeout = 30;  // seconds; bounds connecting and every wait for progress either way
  std::uint64_t max_bytes = JSON_LIMIT;
  const base::CancelToken* cancel = nullptr;
  // When set, the body of a 2xx answer is handed over here piece by piece as it arrives (still
  // under max_bytes) instead of being kept in Response::body. An exception it throws ends the
  // exchange and passes to the caller.
  std::function<void(std::string_view bytes)> sink;
};
using Transport = std::function<Response(const TransportCall&)>;

// The default exchange: one request over libcurl (redirects followed only to addresses that pass
// the same rules), the answer read under its cap. Throws TooLarge, ConnectionFailed, TimedOut,
// Cancelled, BadRequest for a refused redirect, or the client's own error.
Response http_transport(const TransportCall& call);
// The redirect rule: a redirect from `from` is followed only to an address that passes the rules
// the first address passed: HTTPS (plain HTTP only between addresses of this computer and the
// local network), never from a remote service to this computer or the local network (the address
// guard's classes of addresses), and never with a key in its query, where it would end up in logs.
// BadRequest "The service sent a redirect Kestrio won't follow: ..." otherwise.
void check_redirect(const std::string& from, const std::string& next);
// The hook every send goes through, read afresh at each send.
Transport transport();
// Replaces the hook for every later send (null puts the default back).
void set_transport(Transport t);

// ---- the gate and pacing ----

// A counting semaphore whose wait ends with Cancelled when the token is set.
class Semaphore {
 public:
  explicit Semaphore(int permits) : count_(permits) {}
  void acquire(const base::CancelToken* cancel);
  void release();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int count_;
};

// The limits every outside call shares: per host at most `per_host` sends at once and, for a few
// hosts, a spacing between starts; per provider at most N calls in any window of W seconds.
class Gate {
 public:
  using Now = std::function<double()>;                                     // wall-clock seconds
  using Sleep = std::function<void(double, const base::CancelToken*)>;     // a cancellable wait
  explicit Gate(int per_host = 4, Now now = {}, Sleep sleep = {});

  Semaphore& host(const std::string& host);
  // Returns when a send to `host` may start: at least `gap` seconds after the previous start
  // granted for it. Cancelled during the wait (the reservation stays).
  void space(const std::string& host, double gap, const base::CancelToken* cancel);
  // Returns when the provider has room for one more call in its window, and counts the call. No
  // provider or no rate: at once. A call count below 1 is taken as 1, so no caller waits for
  // ever; a window of 0 or less means no limit.
  void quota(const std::string& provider, std::optional<std::pair<long long, double>> rate,
             const base::CancelToken* cancel);
  // Seconds until the provider has room for one more call in its window (0 when it has room now,
  // or has no rate); counts nothing.
  double room_in(const std::string& provider, std::optional<std::pair<long long, double>> rate);

  // The recent call start times per provider; read them under `lock`.
  std::map<std::string, std::vector<double>> calls;
  std::mutex lock;

 private:
  int per_host_;
  Now now_;
  Sleep sleep_;
  std::map<std::string, std::unique_ptr<Semaphore>> sems_;
  std::map<std::string, double> next_at_;
};

// The gate of the process.
Gate& GATE();
// Hosts whose sends are spaced, with their gap in seconds.
extern const std::map<std::string, double> HOST_GAPS;

// While alive, the calling thread has already counted one call of `provider` against its quota
// (a caller that paces a whole operation, such as one footage search, counts it up front), so the
// first request for that provider on this thread uses that count instead of counting again: one
// operation is one call of the provider's quota. Scopes nest; the previous one is restored.
class Prepaid {
 public:
  explicit Prepaid(std::string provider);
  ~Prepaid();
  Prepaid(const Prepaid&) = delete;
  Prepaid& operator=(const Prepaid&) = delete;

 private:
  std::string previous_;
  bool previous_used_;
};
// Uses the calling thread's prepaid call of `provider` when it has one left: true when it did.
bool take_prepaid(const std::string& provider);

// While alive, the calling thread is in hurry mode (`on`): a request gives up instead of waiting
// long for a retry or re-sending a send that got no answer. Scopes nest.
class Hurry {
 public:
  explicit Hurry(bool on = true);
  ~Hurry();
  Hurry(const Hurry&) = delete;
  Hurry& operator=(const Hurry&) = delete;

 private:
  bool previous_;
};
bool hurrying();
// The calling thread's total of waits so far, in seconds.
double paced();
// Waits `seconds` (counted into paced() before it starts); Cancelled at once when the token is set.
void sleep(double seconds, const base::CancelToken* cancel);
// Replaces the wait of sleep() for every later call (null puts the real wait back), so back-off
// can be tested without waiting. paced() still counts.
void set_sleeper(std::function<void(double seconds, const base::CancelToken* cancel)> sleeper);
// The seconds a "retry-after" header asks for, when it is a plain number of seconds.
std::optional<double> retry_after(const HeaderMap& headers);

// ---- failure classification ----

extern const std::set<std::string> AUTH_CODES;
extern const std::set<std::string> QUOTA_CODES;
extern const std::set<std::string> RATE_CODES;

// The error kind and sentence for a failed answer (status 400 or more). Never throws for what a
// service sends.
std::unique_ptr<ProviderError> classify(int status, const std::string& body, const std::string& label,
                                        const HeaderMap& headers);
// Every code-like string of a JSON error body, lower-cased.
std::set<std::string> error_codes(const Json& j);
// Google's reading of a 429 body, or null when it shows no limit it knows.
std::unique_ptr<ProviderError> google_quota(const Json& j, const std::string& who);

// ---- the request pipeline ----

inline constexpr double MAX_RETRY_WAIT = 30.0;
inline constexpr double HURRY_WAIT = 3.0;

struct RequestOptions {
  // Query parameters (an object): null values dropped, a list gives its key once per element.
  Json params = nullptr;
  std::vector<std::pair<std::string, std::string>> headers;  // laid over the User-Agent
  std::optional<Json> json;  // a JSON body
  Json form = nullptr;       // a form body (an object), used when json is not given
  std::optional<std::string> data;  // a raw body, used when neither is given
  double timeout = 30;
  std::string provider;  // whose catalog quota applies; "" for none
  std::string label;     // the prefix of messages; "" for none
  std::uint64_t max_bytes = JSON_LIMIT;
  int attempts = 3;  // below 1 counts as 1
  const base::CancelToken* cancel = nullptr;
  std::optional<bool> retry_timeouts;  // none: true for GET and HEAD only
  bool allow_http = false;             // keeps an "http://" address plain for any host
  // The request costs money. It is sent again only after a 429 answer or a 503 with Retry-After,
  // by which the service says it did not do the work; after any other failed answer, a time-out
  // or a connection that broke once request bytes had gone out it fails at once. A connection
  // that was never made is tried again as usual: nothing reached the service.
  bool costly = false;
  // Streams a 2xx answer's body to the caller as it arrives (see TransportCall::sink).
  std::function<void(std::string_view bytes)> sink;
};

// The engine's one HTTP call: returns the first answer with a status below 400.
Response request(const std::string& method, const std::string& url, const RequestOptions& options = {});
Json get_json(const std::string& url, const RequestOptions& options = {});
Json post_json(const std::string& url, const Json& body, RequestOptions options = {});
// A file with a hard size cap: GET, up to 4 sends, 60 s per send by default, no label.
std::string download(const std::string& url, std::uint64_t max_bytes, const std::string& provider = "",
                     const base::CancelToken* cancel = nullptr, double timeout = 60,
                     std::vector<std::pair<std::string, std::string>> headers = {});

// Lets the provider catalog read its feed through this layer (the catalog sits below it).
void install_catalog_feed();

// ---- nested values and row collection ----

// The value at a dotted path ("data.0.url", "-1" counts from the end of a list), or `fallback`
// when a step is missing, of the wrong type, or null.
Json dig(const Json& obj, std::string_view path, const Json& fallback = Json());

template <class T>
struct Collected {
  std::vector<T> items;
  int skipped = 0;
  std::string first_error;  // "<Kind>: <message>" of the first failed row
};

namespace detail {
// The row-failure kind of an exception ("KeyError", "TypeError", "ValueError", "AttributeError",
// "IndexError") with its message, or nullopt when the failure is not a badly shaped row.
std::optional<std::string> row_failure(std::exception_ptr error);
}  // namespace detail

// Builds items row by row: a row whose `make` fails with a badly-shaped-row error is skipped and
// counted; `make` returning nullopt leaves the row out uncounted; any other failure passes.
template <class T>
Collected<T> collect(const Json& rows, const std::function<std::optional<T>(const Json&)>& make) {
  Collected<T> out;
  if (!rows.is_array()) return out;
  for (const Json& row : rows) {
    std::optional<T> item;
    try {
      item = make(row);
    } catch (...) {
      auto failure = detail::row_failure(std::current_exception());
      if (!failure) throw;
      ++out.skipped;
      if (out.first_error.empty()) out.first_error = *failure;
      continue;
    }
    if (item) out.items.push_back(std::move(*item));
  }
  return out;
}

}  // namespace kestrio::providers::net
