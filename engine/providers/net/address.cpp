// Responses, addresses and redaction.
#include <errno.h>
#include <iconv.h>

#include <fmt/format.h>

#include "base/errors.hpp"
#include "base/regex.hpp"
#include "base/text.hpp"
#include "providers/net/net.hpp"

namespace kestrio::providers::net {

const std::string USER_AGENT = "Kestrio/0.1 (https://kestrio.app; desktop video app)";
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

std::string decode_utf8_replacing(std::string_view bytes) { return base::encode_utf8(base::decode_utf8(bytes)); }

std::string decode_with(const std::string& charset, std::string_view bytes) {
  const std::string name = ascii_lower(charset);
  if (name == "utf-8" || name == "utf8" || name == "utf_8") return decode_utf8_replacing(bytes);
  if (name == "iso-8859-1" || name == "latin-1" || name == "latin1" || name == "iso8859-1" || name == "l1") {
    std::string out;
    for (unsigned char c : bytes) out += base::encode_utf8(std::u32string(1, static_cast<char32_t>(c)));
    return out;
  }
  iconv_t cd = iconv_open("UTF-8", charset.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) throw base::ValueError("unknown encoding: " + charset);
  std::string out;
  std::string in(bytes);
  char* src = in.data();
  std::size_t left = in.size();
  char buffer[4096];
  while (left > 0) {
    char* dst = buffer;
    std::size_t room = sizeof buffer;
    const std::size_t r = iconv(cd, &src, &left, &dst, &room);
    out.append(buffer, static_cast<std::size_t>(dst - buffer));
    if (r == static_cast<std::size_t>(-1)) {
      if (errno == E2BIG) continue;
      out += "\xEF\xBF\xBD";  // U+FFFD for a byte the character set does not have
      if (errno == EINVAL) break;
      ++src;
      --left;
    }
  }
  iconv_close(cd);
  return out;
}

}  // namespace

std::string redact(std::string_view text) {
  if (text.empty()) return "";
  const std::string step = secret_params().replace(text, "$1=\xE2\x80\xA6");
  return vendor_keys().replace(step, "sk-$1\xE2\x80\xA6");
}

std::string safe_url(std::string_view url) {
  static constexpr std::string_view keep = "_.-~:/?&=%#+,;@!$'()*[]";
  std::string out;
  out.reserve(url.size());
  for (unsigned char c : url) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || keep.find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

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
  if (auto m = charset_re.find(type)) return decode_with(*m->group(1), body);
  return decode_utf8_replacing(body);
}

}  // namespace kestrio::providers::net
