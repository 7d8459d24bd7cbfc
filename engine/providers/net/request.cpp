// The request pipeline: the engine's one HTTP call.
#include <cmath>
#include <random>
#include <stdexcept>

#include "base/text.hpp"
#include "base/url.hpp"
#include "core/catalog.hpp"
#include "providers/net/net.hpp"

namespace kestrio::providers::net {

namespace {

std::string quote_plus(std::string_view text) { return base::replace_all(base::percent_encode(text), "%20", "+"); }

// A query or form value as text, the way the services' own examples write them.
std::string value_text(const Json& v) {
  if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
  return base::plain_text(v);
}

std::string encode_pairs(const Json& pairs, bool expand_lists) {
  std::vector<std::string> out;
  for (auto it = pairs.begin(); it != pairs.end(); ++it) {
    const Json& v = it.value();
    if (v.is_null()) continue;
    const std::string key = quote_plus(it.key());
    if (expand_lists && v.is_array()) {
      for (const Json& e : v) out.push_back(key + "=" + quote_plus(value_text(e)));
    } else {
      out.push_back(key + "=" + quote_plus(value_text(v)));
    }
  }
  return base::join(out, "&");
}

bool same_name(const std::string& a, const std::string& b) { return base::to_lower(a) == base::to_lower(b); }

void put_header(std::vector<std::pair<std::string, std::string>>& headers, const std::string& name, const std::string& value,
                bool replace) {
  for (auto& h : headers) {
    if (same_name(h.first, name)) {
      if (replace) h.second = value;
      return;
    }
  }
  headers.emplace_back(name, value);
}

double jitter() {
  thread_local std::mt19937_64 engine{std::random_device{}()};
  return std::uniform_real_distribution<double>(0.0, 0.5)(engine);
}

bool local_for_hint(const std::string& host) {
  return host == "localhost" || host == "127.0.0.1" || host == "::1" ||
         (host.size() > 6 && host.compare(host.size() - 6, 6, ".local") == 0);
}

// The answers by which a service says it did not do the work and the request may come again: too
// many requests, or unavailable with a time to come back. Any other failed answer may come after
// the work (and the bill) was done.
bool service_declined(const Response& answer) {
  return answer.status == 429 || (answer.status == 503 && answer.headers.count("retry-after") > 0);
}

}  // namespace

Response request(const std::string& method_in, const std::string& url_in, const RequestOptions& o) {
  // 1. The address: HTTPS for every remote host.
  std::string url;
  if (o.allow_http && base::to_lower(url_in).rfind("http://", 0) == 0) {
    url = safe_url(url_in);
  } else {
    url = secure(safe_url(url_in));
  }
  // 2. The query string.
  if (o.params.is_object() && !o.params.empty()) {
    url += (url.find('?') != std::string::npos ? "&" : "?") + encode_pairs(o.params, true);
  }
  // 3. Headers: the caller's laid over the User-Agent.
  std::vector<std::pair<std::string, std::string>> headers{{"User-Agent", USER_AGENT}};
  for (const auto& [name, value] : o.headers) put_header(headers, name, value, true);
  // 4. The body.
  std::optional<std::string> body;
  if (o.json) {
    body = base::json_text(*o.json);
    put_header(headers, "Content-Type", "application/json", false);
    put_header(headers, "Accept", "application/json", false);
  } else if (!o.form.is_null()) {
    body = o.form.is_object() ? encode_pairs(o.form, false) : std::string();
    put_header(headers, "Content-Type", "application/x-www-form-urlencoded", false);
  } else {
    body = o.data;
  }
  const std::string method = base::to_upper(method_in);
  // 5. Whether a time-out may be sent again.
  const bool retry_timeouts = o.retry_timeouts.value_or(method == "GET" || method == "HEAD");
  // 6. Host and quota, once per call.
  const std::string host = host_of(url);
  const auto rate = o.provider.empty() ? std::nullopt : core::catalog::rate(o.provider);
  const std::string prefix = o.label.empty() ? "" : o.label + ": ";
  Gate& gate = GATE();
  const auto gap_it = HOST_GAPS.find(host);
  const double gap = gap_it == HOST_GAPS.end() ? 0.0 : gap_it->second;

  const int attempts = std::max(1, o.attempts);
  std::unique_ptr<ProviderError> last;
  for (int i = 0; i < attempts; ++i) {
    if (o.cancel && o.cancel->cancelled()) throw Cancelled();
    if (i > 0 || !take_prepaid(o.provider)) gate.quota(o.provider, rate, o.cancel);
    Semaphore& sem = gate.host(host);
    sem.acquire(o.cancel);
    std::optional<Response> answer;
    bool no_answer = false;
    {
      struct Release {
        Semaphore& s;
        ~Release() { s.release(); }
      } release{sem};
      gate.space(host, gap, o.cancel);
      TransportCall call{method, url, headers, body, o.timeout, o.max_bytes, o.cancel, o.sink};
      try {
        answer = transport()(call);
      } catch (const TimedOut&) {
        last = std::make_unique<Unavailable>(prefix + "the service is too slow to answer right now. Try again later.");
        // A request that costs money may have been acted on: it is never sent twice.
        if (!retry_timeouts || o.costly) last->raise();
        no_answer = true;
      } catch (const ConnectionFailed& e) {
        const std::string hint = local_for_hint(host) ? "It runs on this computer: open the app (and check it's set to this address)."
                                                      : "Check the internet connection.";
        last = std::make_unique<Unavailable>(prefix + "couldn't reach the service (" +
                                             base::cut_code_points(redact(e.what()), 120) + "). " + hint);
        if (i >= 3 || (o.costly && e.may_have_arrived())) last->raise();
        no_answer = true;
      }
    }
    if (answer) {
      if (answer->status < 400) return std::move(*answer);
      last = classify(answer->status, answer->body, o.label, answer->headers);
      last->status = answer->status;
      const bool rate_limited = dynamic_cast<RateLimited*>(last.get()) != nullptr;
      const bool quota = dynamic_cast<QuotaExceeded*>(last.get()) != nullptr;
      if (quota || !(answer->status == 429 || answer->status >= 500 || rate_limited)) last->raise();
      // A request that costs money is sent again only when the service said it did not do the work.
      if (o.costly && !service_declined(*answer)) last->raise();
    }
    // 7. The wait before the next send.
    if (i + 1 >= attempts) break;
    double wait = 0;
    auto* limited = dynamic_cast<RateLimited*>(last.get());
    if (limited && limited->retry_after) {
      wait = *limited->retry_after;
    } else {
      wait = std::ldexp(1.0, i) + jitter();
    }
    wait = std::min(wait, MAX_RETRY_WAIT);
    if (hurrying() && (wait > HURRY_WAIT || no_answer)) break;
    sleep(wait, o.cancel);
  }
  if (last) last->raise();
  throw std::logic_error("a request ended without an answer or a failure");
}

Json get_json(const std::string& url, const RequestOptions& options) { return request("GET", url, options).json(); }

Json post_json(const std::string& url, const Json& body, RequestOptions options) {
  options.json = body;
  return request("POST", url, options).json();
}

std::string download(const std::string& url, std::uint64_t max_bytes, const std::string& provider,
                     const base::CancelToken* cancel, double timeout,
                     std::vector<std::pair<std::string, std::string>> headers) {
  RequestOptions o;
  o.provider = provider;
  o.cancel = cancel;
  o.timeout = timeout;
  o.max_bytes = max_bytes;
  o.headers = std::move(headers);
  o.attempts = 4;
  return request("GET", url, o).body;
}

void install_catalog_feed() {
  core::catalog::set_feed_reader([](const std::string& url, double timeout, std::uint64_t max_bytes) {
    RequestOptions o;
    o.timeout = timeout;
    o.attempts = 1;
    o.max_bytes = max_bytes;
    return get_json(url, o);
  });
}

}  // namespace kestrio::providers::net
