// The HTTP transport: exactly one exchange through the base HTTP client, under the caps.
#include <fmt/format.h>

#include <mutex>

#include "base/http_client.hpp"
#include "base/regex.hpp"
#include "base/text.hpp"
#include "core/pagescan.hpp"
#include "providers/net/net.hpp"

namespace kestrio::providers::net {

namespace {

constexpr std::uint64_t ERROR_BODY_BYTES = 65536;
constexpr int MAX_REDIRECTS = 10;

std::mutex& hook_lock() {
  static std::mutex m;
  return m;
}
Transport& hook() {
  static Transport t;
  return t;
}

// This computer or the local network, by the address guard's own classes of addresses.
bool is_local(const std::string& host) { return LOCAL_HOSTS.count(host) > 0 || core::pagescan::local_host(host); }

}  // namespace

void check_redirect(const std::string& from, const std::string& next) {
  static const base::Regex secret(R"(((?:api[_-]?)?key|token|access_token|secret|password|sig|signature|client_secret)=[^&\s"']+)",
                                  base::RegexFlags{true, false, false});
  bool ok = true;
  try {
    const std::string scheme = base::to_lower(next.substr(0, next.find(':')));
    const std::string to_host = host_of(next);
    const std::string from_host = host_of(from);
    if (scheme != "https" && scheme != "http") ok = false;
    if (scheme == "http" && !(is_local(to_host) && is_local(from_host))) ok = false;
    if (is_local(to_host) && !is_local(from_host)) ok = false;
    if (to_host.empty()) ok = false;
    const auto q = next.find('?');
    if (q != std::string::npos && secret.search(next.substr(q))) ok = false;
  } catch (const base::Error&) {
    ok = false;
  }
  if (!ok) {
    throw BadRequest("The service sent a redirect Kestrio won't follow: " + base::cut_code_points(redact(next), 120));
  }
}

Response http_transport(const TransportCall& call) {
  base::http::ClientRequest r;
  r.method = call.method;
  r.url = call.url;
  r.headers = call.headers;
  r.body = call.data;
  const auto ms = std::chrono::milliseconds(static_cast<long long>(std::max(0.001, call.timeout) * 1000));
  r.connect_timeout = ms;
  r.idle_timeout = ms;
  r.max_bytes = call.max_bytes;
  r.error_bytes = ERROR_BODY_BYTES;
  r.max_redirects = MAX_REDIRECTS;
  std::string current = call.url;
  r.on_redirect = [&current](const std::string& next) {
    check_redirect(current, next);
    current = next;
  };
  r.cancel = call.cancel;
  r.sink = call.sink;

  base::http::ClientResponse answer;
  try {
    answer = base::http::send(r);
  } catch (const base::http::ClientError& e) {
    using Kind = base::http::ClientError::Kind;
    switch (e.kind()) {
      case Kind::too_large_declared:
        throw TooLarge(fmt::format("The file is too large ({} MB).", e.declared() / 1000000));
      case Kind::too_large_read:
        throw TooLarge(fmt::format("The response was larger than {} MB.", call.max_bytes / 1000000));
      case Kind::connect:
      case Kind::peer_refused:
        throw ConnectionFailed(e.what(), e.may_have_arrived());
      case Kind::timeout:
        throw TimedOut(e.what());
      case Kind::cancelled:
        throw Cancelled();
      case Kind::bad_length:
      case Kind::other:
        throw;
    }
    throw;
  }
  Response out;
  out.status = answer.status;
  for (const auto& [name, value] : answer.headers) out.headers[base::to_lower(name)] = value;
  out.body = std::move(answer.body);
  out.url = (answer.status >= 200 && answer.status < 300) ? answer.url : call.url;
  return out;
}

Transport transport() {
  std::lock_guard lock(hook_lock());
  return hook() ? hook() : Transport(http_transport);
}

void set_transport(Transport t) {
  std::lock_guard lock(hook_lock());
  hook() = std::move(t);
}

}  // namespace kestrio::providers::net
