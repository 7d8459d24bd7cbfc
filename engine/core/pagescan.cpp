#include "core/pagescan.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>
#include <set>

#include "base/charset.hpp"
#include "base/http_client.hpp"
#include "base/regex.hpp"
#include "base/text.hpp"
#include "base/url.hpp"

namespace kestrio::core::pagescan {

namespace {

constexpr std::uint64_t ERROR_BODY_BYTES = 262144;
constexpr std::size_t META_WINDOW = 4096;

using Bytes16 = std::array<unsigned char, 16>;

struct Net {
  Bytes16 prefix;
  int bits;
};

bool in_net(const unsigned char* addr, const unsigned char* prefix, int bits) {
  int full = bits / 8;
  if (std::memcmp(addr, prefix, static_cast<std::size_t>(full)) != 0) return false;
  const int rest = bits % 8;
  if (rest == 0) return true;
  const unsigned char mask = static_cast<unsigned char>(0xFF << (8 - rest));
  return (addr[full] & mask) == (prefix[full] & mask);
}

Net v4(const char* text, int bits) {
  Net n{{}, bits};
  inet_pton(AF_INET, text, n.prefix.data());
  return n;
}
Net v6(const char* text, int bits) {
  Net n{{}, bits};
  inet_pton(AF_INET6, text, n.prefix.data());
  return n;
}

bool any_in(const unsigned char* addr, const std::vector<Net>& nets) {
  return std::any_of(nets.begin(), nets.end(), [&](const Net& n) { return in_net(addr, n.prefix.data(), n.bits); });
}

bool blocked_v4(const unsigned char* a) {
  static const std::vector<Net> not_global = {
      v4("100.64.0.0", 10), v4("0.0.0.0", 8),       v4("10.0.0.0", 8),       v4("127.0.0.0", 8),
      v4("169.254.0.0", 16), v4("172.16.0.0", 12),   v4("192.0.0.0", 24),     v4("192.0.0.170", 31),
      v4("192.0.2.0", 24),   v4("192.168.0.0", 16),  v4("198.18.0.0", 15),    v4("198.51.100.0", 24),
      v4("203.0.113.0", 24), v4("240.0.0.0", 4),     v4("255.255.255.255", 32)};
  static const std::vector<Net> global_after_all = {v4("192.0.0.9", 32), v4("192.0.0.10", 32)};
  static const std::vector<Net> multicast = {v4("224.0.0.0", 4)};
  if (any_in(a, not_global) && !any_in(a, global_after_all)) return true;
  if (any_in(a, multicast)) return true;  // 240/4 (reserved) and 0.0.0.0 are in the first list
  return false;
}

bool blocked_v6(const unsigned char* a) {
  static const std::vector<Net> not_global = {
      v6("::1", 128),       v6("::", 128),       v6("::ffff:0:0", 96), v6("64:ff9b:1::", 48), v6("100::", 64),
      v6("2001::", 23),     v6("2001:db8::", 32), v6("2002::", 16),     v6("3fff::", 20),      v6("fc00::", 7),
      v6("fe80::", 10)};
  static const std::vector<Net> global_after_all = {v6("2001:1::1", 128), v6("2001:1::2", 128), v6("2001:3::", 32),
                                                    v6("2001:4:112::", 48), v6("2001:20::", 28), v6("2001:30::", 28)};
  static const std::vector<Net> multicast = {v6("ff00::", 8)};
  static const std::vector<Net> reserved = {
      v6("::", 8),     v6("100::", 8),  v6("200::", 7),  v6("400::", 6),  v6("800::", 5),  v6("1000::", 4),
      v6("4000::", 3), v6("6000::", 3), v6("8000::", 3), v6("a000::", 3), v6("c000::", 3), v6("e000::", 4),
      v6("f000::", 5), v6("f800::", 6), v6("fe00::", 9)};
  if (any_in(a, not_global) && !any_in(a, global_after_all)) return true;
  return any_in(a, multicast) || any_in(a, reserved);
}

// A textual IP address literal (IPv4 in four decimal parts, or IPv6), without a scope suffix.
bool is_ip_literal(const std::string& text) {
  unsigned char buf[16];
  const std::string bare = text.substr(0, text.find('%'));
  return inet_pton(AF_INET, bare.c_str(), buf) == 1 || inet_pton(AF_INET6, bare.c_str(), buf) == 1;
}

std::mutex& hooks_lock() {
  static std::mutex m;
  return m;
}
detail::GuardHooks& hooks() {
  static detail::GuardHooks h;
  return h;
}
detail::GuardHooks current_hooks() {
  std::lock_guard lock(hooks_lock());
  return hooks();
}

bool lookup_blocked(const std::string& ip) {
  const auto h = current_hooks();
  return h.lookup_blocked ? h.lookup_blocked(ip) : blocked_ip(ip);
}
bool peer_blocked(const std::string& ip) {
  const auto h = current_hooks();
  return h.peer_blocked ? h.peer_blocked(ip) : blocked_ip(ip);
}

struct Target {
  std::string host;  // as the HTTP client reads it from the address
  long port = 0;
  std::vector<std::string> addresses;  // checked; empty for an address literal
};

// The host of an address as the guard judges it: no user information, port or brackets, lower
// case, trailing dots stripped. base::ValueError for an address that can't be split.
struct Parts {
  std::string scheme;
  std::string host;
};
Parts split(const std::string& url) {
  const base::UrlSplit s = base::split_url(url);
  Parts p{base::to_lower(s.scheme), s.host};
  // An address literal must be a real IPv6 address (a zone after "%" aside).
  if (s.bracketed) {
    unsigned char buf[16];
    if (inet_pton(AF_INET6, p.host.substr(0, p.host.find('%')).c_str(), buf) != 1) {
      throw base::ValueError("Invalid IPv6 URL");
    }
  }
  while (!p.host.empty() && p.host.back() == '.') p.host.pop_back();
  return p;
}

bool local_name(const std::string& host) {
  if (host == "localhost") return true;
  for (std::string_view suffix : {".localhost", ".local", ".internal", ".lan", ".home.arpa"}) {
    if (host.size() > suffix.size() && host.compare(host.size() - suffix.size(), suffix.size(), suffix) == 0) return true;
  }
  return false;
}

// check_url's work, keeping the addresses that passed so the connection uses exactly them.
std::vector<std::string> checked_addresses(const std::string& url) {
  const Parts p = split(url);
  if (p.scheme != "http" && p.scheme != "https") throw Refused("Only web links (http:// or https://) can be read.");
  if (p.host.empty()) throw Refused("That isn't a web address.");
  if (local_name(p.host)) throw Refused(std::string(REFUSED_NOTE));
  std::vector<std::string> list;
  const bool literal = is_ip_literal(p.host);
  if (literal) {
    list = {p.host};
  } else {
    const auto h = current_hooks();
    list = h.resolve ? h.resolve(p.host) : resolve(p.host);
  }
  if (list.empty()) throw Refused(std::string(REFUSED_NOTE));
  for (const auto& ip : list) {
    if (lookup_blocked(ip)) throw Refused(std::string(REFUSED_NOTE));
  }
  return literal ? std::vector<std::string>{} : list;
}

std::map<std::string, std::string> header_map(const base::http::HeaderList& list) {
  std::map<std::string, std::string> out;
  for (const auto& [name, value] : list) out[base::to_lower(name)] = value;
  return out;
}

bool page_like(const std::string& content_type) {
  const std::string t = base::to_lower(content_type);
  return t.empty() || t.find("html") != std::string::npos || t.find("xml") != std::string::npos ||
         t.find("json") != std::string::npos || t.rfind("text/", 0) == 0;
}

base::http::ClientRequest guarded_request(const std::string& url, const std::vector<std::pair<std::string, std::string>>& headers,
                                          double timeout, const std::vector<std::string>& addresses) {
  base::http::ClientRequest r;
  r.method = "GET";
  r.url = url;
  r.headers = headers;
  r.headers.emplace_back("Connection", "close");
  r.headers.emplace_back("Accept-Encoding", "identity");
  const auto ms = std::chrono::milliseconds(static_cast<long long>(std::max(0.001, timeout) * 1000));
  r.connect_timeout = ms;
  r.idle_timeout = ms;
  r.max_redirects = 0;
  r.pinned = addresses;
  // A peer whose address can't be read is refused: the check can't be made, so it fails closed.
  r.peer_ok = [](const std::string& ip) { return !ip.empty() && !peer_blocked(ip); };
  return r;
}

// The client's failures as the guard reports them.
[[noreturn]] void rethrow_client(const base::http::ClientError& e) {
  using Kind = base::http::ClientError::Kind;
  switch (e.kind()) {
    case Kind::peer_refused:
      throw Refused(std::string(REFUSED_NOTE));
    case Kind::too_large_declared:
    case Kind::too_large_read:
      throw base::ValueError("too large");
    case Kind::bad_length:
      throw base::ValueError("the answer's Content-Length is not a whole number");
    default:
      throw e;
  }
}

std::mutex& transport_lock() {
  static std::mutex m;
  return m;
}
HopTransport& transport_hook() {
  static HopTransport t;
  return t;
}


}  // namespace

bool blocked_ip(std::string_view ip_in) {
  const std::string ip(ip_in.substr(0, ip_in.find('%')));
  unsigned char buf[16];
  if (inet_pton(AF_INET, ip.c_str(), buf) == 1) return blocked_v4(buf);
  if (inet_pton(AF_INET6, ip.c_str(), buf) != 1) return true;
  static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (std::memcmp(buf, mapped, 12) == 0) return blocked_v4(buf + 12);
  return blocked_v6(buf);
}

bool local_host(std::string_view host_in) {
  std::string host(host_in);
  while (!host.empty() && host.back() == '.') host.pop_back();
  if (local_name(host)) return true;
  if (is_ip_literal(host)) return blocked_ip(host);
  // The short and numeric forms of IPv4 ("127.1", "2130706433", "0x7f.0.0.1") that the client
  // also connects to.
  in_addr v4{};
  if (!host.empty() && inet_aton(host.c_str(), &v4) != 0) {
    return blocked_v4(reinterpret_cast<const unsigned char*>(&v4.s_addr));
  }
  return false;
}

std::vector<std::string> resolve(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || !found) throw Unreachable("couldn't find " + host);
  std::vector<std::string> out;
  for (addrinfo* a = found; a; a = a->ai_next) {
    char text[INET6_ADDRSTRLEN + 16] = {0};
    std::string ip;
    if (a->ai_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr, text, sizeof text);
      ip = text;
    } else if (a->ai_family == AF_INET6) {
      const auto* s6 = reinterpret_cast<sockaddr_in6*>(a->ai_addr);
      inet_ntop(AF_INET6, &s6->sin6_addr, text, sizeof text);
      ip = text;
      if (s6->sin6_scope_id) ip += "%" + std::to_string(s6->sin6_scope_id);
    } else {
      continue;
    }
    if (std::find(out.begin(), out.end(), ip) == out.end()) out.push_back(ip);
  }
  freeaddrinfo(found);
  return out;
}

std::string check_url(const std::string& url) {
  checked_addresses(url);
  return url;
}

Hop http_transport(const std::string& url, const std::vector<std::pair<std::string, std::string>>& headers, double timeout,
                   std::uint64_t max_bytes) {
  base::http::ClientRequest r = guarded_request(url, headers, timeout, checked_addresses(url));
  r.max_bytes = max_bytes;
  r.error_bytes = ERROR_BODY_BYTES;
  r.read_body_if = [](int, const base::http::HeaderList& h) {
    std::string type;
    for (const auto& [name, value] : h) {
      if (base::to_lower(name) == "content-type") type = value;
    }
    return page_like(type);
  };
  base::http::ClientResponse answer;
  try {
    answer = base::http::send(r);
  } catch (const base::http::ClientError& e) {
    rethrow_client(e);
  }
  return Hop{answer.status, header_map(answer.headers), std::move(answer.body), url};
}

HopTransport transport() {
  std::lock_guard lock(transport_lock());
  return transport_hook() ? transport_hook() : HopTransport(http_transport);
}

void set_transport(HopTransport t) {
  std::lock_guard lock(transport_lock());
  transport_hook() = std::move(t);
}

Fetched fetch(const std::string& url_in, std::uint64_t max_bytes, const std::string& accept) {
  Fetched out;
  std::string url = url_in;
  out.chain.push_back(url);
  const std::vector<std::pair<std::string, std::string>> headers = {
      {"User-Agent", std::string(base::http::USER_AGENT)}, {"Accept", accept}, {"Accept-Language", "en;q=0.9, *;q=0.5"}};
  for (int i = 0; i <= MAX_REDIRECTS; ++i) {
    check_url(url);
    Hop hop = transport()(base::safe_url(url), headers, TIMEOUT, max_bytes);
    const auto location = hop.headers.find("location");
    const std::string target = location == hop.headers.end() ? "" : base::strip(location->second);
    if (base::http::is_redirect(hop.status) && !target.empty()) {
      auto next = base::http::resolve_url(url, target);
      if (!next) throw base::ValueError("the redirect target is not an address");
      url = *next;
      out.chain.push_back(url);
      continue;
    }
    hop.url = url;
    out.hop = std::move(hop);
    return out;
  }
  throw Unreachable("the page kept redirecting");
}

std::string decode(const Hop& hop) {
  if (hop.body.empty()) return "";
  static const base::Regex header_re(R"(charset=([\w-]+))", base::RegexFlags{true, false, false});
  static const base::Regex meta_re(R"(<meta[^>]*charset=["']?([A-Za-z0-9_-]+))", base::RegexFlags{true, false, false});
  std::string charset = "utf-8";
  const auto type = hop.headers.find("content-type");
  if (auto m = header_re.find(type == hop.headers.end() ? "" : type->second)) {
    charset = *m->group(1);
  } else if (auto meta = meta_re.find(std::string_view(hop.body).substr(0, META_WINDOW))) {
    charset = *meta->group(1);
  }
  auto text = base::decode_charset(hop.body, charset);
  return text ? *text : base::decode_utf8_lossy(hop.body);
}

Hop guarded_open(const std::string& url_in, const OpenOptions& options) {
  std::string url = url_in;
  std::vector<std::string> addresses = checked_addresses(url);
  std::vector<std::pair<std::string, std::string>> headers = options.headers;
  std::map<std::string, int> followed;  // redirect target -> times followed
  for (;;) {
    base::http::ClientRequest r = guarded_request(url, headers, options.timeout, addresses);
    if (options.max_bytes) r.max_bytes = options.max_bytes;
    r.sink = options.sink;
    r.read_body_if = options.read_body_if;
    base::http::ClientResponse answer;
    try {
      answer = base::http::send(r);
    } catch (const base::http::ClientError& e) {
      rethrow_client(e);
    }
    Hop hop{answer.status, header_map(answer.headers), std::move(answer.body), url};
    if (base::http::is_redirect(hop.status)) {
      auto location = hop.headers.find("location");
      if (location == hop.headers.end()) location = hop.headers.find("uri");
      if (location == hop.headers.end()) throw HttpStatusError(hop.status);
      auto next = base::http::resolve_url(url, base::strip(location->second));
      if (!next) throw HttpStatusError(hop.status);
      addresses = checked_addresses(*next);  // nothing is sent to a refused target
      const auto seen = followed.find(*next);
      if (static_cast<int>(followed.size()) >= MAX_REDIRECTS || (seen != followed.end() && seen->second >= 4)) {
        throw HttpStatusError(hop.status);
      }
      ++followed[*next];
      std::erase_if(headers, [](const auto& h) {
        const std::string n = base::to_lower(h.first);
        return n == "content-length" || n == "content-type";
      });
      url = *next;
      continue;
    }
    if (hop.status < 200 || hop.status >= 300) throw HttpStatusError(hop.status);
    return hop;
  }
}

namespace detail {
void set_guard_hooks(GuardHooks h) {
  std::lock_guard lock(hooks_lock());
  hooks() = std::move(h);
}
}  // namespace detail

}  // namespace kestrio::core::pagescan
