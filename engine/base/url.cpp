#include "base/url.hpp"

#include "base/charset.hpp"

#include "base/errors.hpp"
#include "base/regex.hpp"
#include "base/text.hpp"

namespace kestrio::base {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string percent_decode(std::string_view text, bool plus_as_space) {
  std::string raw;
  raw.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%' && i + 2 < text.size()) {
      const int hi = hex_value(text[i + 1]);
      const int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        raw += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    raw += (plus_as_space && c == '+') ? ' ' : c;
  }
  return decode_utf8_lossy(raw);
}

std::string percent_encode(std::string_view text, std::string_view safe) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '.' || c == '_' || c == '~' || safe.find(static_cast<char>(c)) != std::string_view::npos;
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += digits[c >> 4];
      out += digits[c & 15];
    }
  }
  return out;
}

std::map<std::string, std::string> parse_query(std::string_view query) {
  std::map<std::string, std::string> out;
  std::size_t start = 0;
  while (start <= query.size()) {
    std::size_t end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    const std::string_view pair = query.substr(start, end - start);
    const std::size_t eq = pair.find('=');
    if (eq != std::string_view::npos && eq + 1 < pair.size()) {
      out[percent_decode(pair.substr(0, eq), true)] = percent_decode(pair.substr(eq + 1), true);
    }
    start = end + 1;
  }
  return out;
}

std::string safe_url(std::string_view url) { return percent_encode(url, ":/?&=%#+,;@!$'()*[]"); }

UrlSplit split_url(std::string_view url) {
  static const Regex scheme_re(R"(^([A-Za-z][A-Za-z0-9+.\-]*):)");
  UrlSplit s;
  std::size_t rest_at = 0;
  if (auto m = scheme_re.match_at_start(url)) {
    s.scheme = *m->group(1);
    s.scheme_len = s.scheme.size();
    rest_at = m->end(0);
  }
  std::string_view rest = url.substr(rest_at);
  if (rest.substr(0, 2) != "//") return s;
  s.has_authority = true;
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  const auto at = authority.rfind('@');
  if (at != std::string_view::npos) authority.remove_prefix(at + 1);
  const bool open = authority.find('[') != std::string_view::npos;
  const bool close = authority.find(']') != std::string_view::npos;
  if (open != close) throw ValueError("Invalid IPv6 URL");
  if (open) {
    const auto a = authority.find('[');
    const auto b = authority.find(']', a);
    if (b == std::string_view::npos) throw ValueError("Invalid IPv6 URL");
    s.host = to_lower(authority.substr(a + 1, b - a - 1));
    s.bracketed = true;
  } else {
    s.host = to_lower(authority.substr(0, authority.find(':')));
  }
  return s;
}

}  // namespace kestrio::base
