// Responses, addresses and redaction.
#include <fmt/format.h>

#include "base/charset.hpp"
#include "base/errors.hpp"
#include "base/http_client.hpp"
#include "base/url.hpp"
#include "base/regex.hpp"
#include "base/text.hpp"
#include "providers/net/net.hpp"

namespace kestrio::providers::net {

const std::string USER_AGENT(base::http::USER_AGENT);
const std::set<std::string> LOCAL_HOSTS = {"localhost", "127.0.0.1", "0.0.0.0", "::1"};

namespace {

const base::Regex& secret_params() {
  static const base::Regex re(R"(((?:api[_-]?)?key|token|access_token|secret|password|sig|signature|client_secret)=[^&\s"']+)",
                              base::RegexFlags{true, false, false});
  return re;
}

// Secret keys of the form several AI vendors give theirs: "sk-" and a long run of key characters.
const base::Regex& vendor_keys() {
  static const base::Regex re(R"(\bsk-([A-Za-z0-9_-]{6})[A-Za-z0-9_-]{10,})");
  return re;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

struct Split {
  std::string scheme;       // as written
  std::size_t scheme_len = 0;
  bool has_authority = false;
  std::string host;  // lower case, no brackets
};

// RFC 3986's generic split, as far as the scheme and host go.
Split split(const std::string& url) {
  Split s;
  static const base::Regex scheme_re(R"(^([A-Za-z][A-Za-z0-9+.\-]*):)");
  std::size_t rest_at = 0;
  if (auto m = scheme_re.match_at_start(url)) {
    s.scheme = *m->group(1);
    s.scheme_len = s.scheme.size();
    rest_at = m->end(0);
  }
  std::string_view rest(url);
  rest.remove_prefix(rest_at);
  if (rest.substr(0, 2) != "//") return s;
  s.has_authority = true;
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  const auto at = authority.rfind('@');
  if (at != std::string_view::npos) authority.remove_prefix(at + 1);
  const bool open = authority.find('[') != std::string_view::npos;
  const bool close = authority.find(']') != std::string_view::npos;
  if (open != close) throw base::ValueError("Invalid IPv6 URL");
  if (open) {
    const auto a = authority.find('[');
    const auto b = authority.find(']', a);
    if (b == std::string_view::npos) throw base::ValueError("Invalid IPv6 URL");
    s.host = ascii_lower(authority.substr(a + 1, b - a - 1));
  } else {
    s.host = ascii_lower(authority.substr(0, authority.find(':')));
  }
  return s;
}

}  // namespace

std::string redact(std::string_view text) {
  if (text.empty()) return "";
  const std::string step = secret_params().replace(text, "$1=\xE2\x80\xA6");
  return vendor_keys().replace(step, "sk-$1\xE2\x80\xA6");
}

std::string safe_url(std::string_view url) { return base::safe_url(url); }

std::string secure(const std::string& url) {
  const Split s = split(url);
  const std::string scheme = ascii_lower(s.scheme);
  if (scheme == "http" && !LOCAL_HOSTS.count(s.host)) return "https" + url.substr(s.scheme_len);
  if (scheme == "http" || scheme == "https") return url;
  throw BadRequest("Not a web address: " + base::cut_code_points(redact(url), 120));
}

std::string host_of(const std::string& url) { return split(url).host; }

Json Response::json() const {
  const std::string_view b(body);
  const auto fail = [] { return BadResponse("The service sent back something unreadable (not JSON)."); };
  if (!base::valid_utf8(b) || b.substr(0, 3) == "\xEF\xBB\xBF") throw fail();
  try {
    return base::json_parse(b, true);
  } catch (const base::Error&) {
    throw fail();
  }
}

std::string Response::text() const {
  static const base::Regex charset_re(R"(charset=([\w-]+))");
  const auto it = headers.find("content-type");
  const std::string type = it == headers.end() ? "" : it->second;
  if (auto m = charset_re.find(type)) {
    auto decoded = base::decode_charset(body, *m->group(1));
    if (!decoded) throw base::ValueError("unknown encoding: " + *m->group(1));
    return *decoded;
  }
  return base::decode_utf8_lossy(body);
}

}  // namespace kestrio::providers::net
