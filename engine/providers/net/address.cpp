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

}  // namespace

std::string redact(std::string_view text) {
  if (text.empty()) return "";
  const std::string step = secret_params().replace(text, "$1=\xE2\x80\xA6");
  return vendor_keys().replace(step, "sk-$1\xE2\x80\xA6");
}

std::string safe_url(std::string_view url) { return base::safe_url(url); }

std::string secure(const std::string& url) {
  const base::UrlSplit s = base::split_url(url);
  const std::string scheme = base::ascii_lower(s.scheme);
  if (scheme == "http" && !LOCAL_HOSTS.count(s.host)) return "https" + url.substr(s.scheme_len);
  if (scheme == "http" || scheme == "https") return url;
  throw BadRequest("Not a web address: " + base::cut_code_points(redact(url), 120));
}

std::string host_of(const std::string& url) { return base::split_url(url).host; }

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
