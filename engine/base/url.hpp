#pragma once
// Percent-encoding and query strings, as browsers and the UI send them.
#include <map>
#include <string>
#include <string_view>

namespace kestrio::base {

// Decodes %XX escapes (a malformed escape stays as written); with `plus_as_space`, "+" becomes a
// blank. Bytes that do not form valid UTF-8 become U+FFFD, so the result is always valid UTF-8.
std::string percent_decode(std::string_view text, bool plus_as_space = false);

// Encodes every byte outside A-Z a-z 0-9 and "-._~" (and outside `safe`) as %XX.
std::string percent_encode(std::string_view text, std::string_view safe = "");

// An address as it may be sent: every byte outside A-Z a-z 0-9 "_.-~" and ":/?&=%#+,;@!$'()*[]"
// written as %XX (upper-case hex), so spaces and non-ASCII text some services put into the
// addresses they return are encoded. "%" stays, so an encoded address comes back unchanged.
std::string safe_url(std::string_view url);

// A query string as a map: pairs split on "&", names and values percent-decoded with "+" as a
// blank, pairs with an empty value or without "=" left out, the last value of a repeated name kept.
std::map<std::string, std::string> parse_query(std::string_view query);

// The generic split of an address as far as its scheme and host go (RFC 3986): the
// scheme when one is written, and the host of a "//" authority without user information or port.
struct UrlSplit {
  std::string scheme;           // as written
  std::size_t scheme_len = 0;   // its length in the address
  bool has_authority = false;   // "//" after the scheme
  std::string host;             // lower case, without user information, port or brackets
  bool bracketed = false;       // the host was written in brackets (an IPv6 literal)
};
// Throws ValueError "Invalid IPv6 URL" when the brackets of an address literal don't pair.
UrlSplit split_url(std::string_view url);

}  // namespace kestrio::base
