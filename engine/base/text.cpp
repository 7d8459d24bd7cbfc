#include "base/text.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <utf8proc.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>

namespace kestrio::base {
namespace {

constexpr char32_t REPLACEMENT = 0xFFFD;

struct Unit {
  char32_t cp;      // the code point, or U+FFFD for an invalid subsequence
  std::size_t len;  // bytes taken from the text (at least 1)
};

// Reads one character at `pos`. An invalid sequence yields U+FFFD for its maximal valid prefix
// (at least one byte), the usual rule for decoding with replacement.
Unit next_unit(std::string_view s, std::size_t pos) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char b0 = byte(pos);
  if (b0 < 0x80) return {b0, 1};
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  char32_t cp;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {REPLACEMENT, 1};
  }
  std::size_t i = 1;
  for (; i <= need; ++i) {
    if (pos + i >= s.size()) return {REPLACEMENT, i};
    const unsigned char b = byte(pos + i);
    const unsigned char min = i == 1 ? lo : 0x80;
    const unsigned char max = i == 1 ? hi : 0xBF;
    if (b < min || b > max) return {REPLACEMENT, i};
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, i};
}

bool unit_valid(std::string_view s, std::size_t pos, const Unit& u) {
  return u.cp != REPLACEMENT || s.substr(pos, u.len) == "\xEF\xBF\xBD";
}

// The text with every invalid subsequence replaced by U+FFFD (unchanged when already valid).
std::string repaired(std::string_view text) {
  if (valid_utf8(text)) return std::string(text);
  std::string out;
  out.reserve(text.size() + 8);
  for (std::size_t pos = 0; pos < text.size();) {
    const Unit u = next_unit(text, pos);
    if (unit_valid(text, pos, u)) {
      out.append(text.substr(pos, u.len));
    } else {
      append_utf8(out, REPLACEMENT);
    }
    pos += u.len;
  }
  return out;
}

enum class CaseOp { upper, lower, fold };

std::string map_case(std::string_view text, CaseOp op) {
  // ICU strings are indexed by int32_t.
  if (text.size() > static_cast<std::size_t>(INT32_MAX)) throw std::length_error("case mapping: text too long");
  // fromUTF8 replaces invalid subsequences with U+FFFD by the same maximal-prefix rule.
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  switch (op) {
    case CaseOp::upper:
      u.toUpper(icu::Locale::getRoot());
      break;
    case CaseOp::lower:
      u.toLower(icu::Locale::getRoot());
      break;
    case CaseOp::fold:
      u.foldCase(U_FOLD_CASE_DEFAULT);
      break;
  }
  std::string out;
  u.toUTF8String(out);
  return out;
}

std::string normalise(std::string_view text, int options) {
  const std::string valid = repaired(text);
  utf8proc_uint8_t* out = nullptr;
  const utf8proc_ssize_t n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(valid.data()),
                                          static_cast<utf8proc_ssize_t>(valid.size()), &out,
                                          static_cast<utf8proc_option_t>(options));
  std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> owned(out, &std::free);
  if (n < 0) throw std::bad_alloc();  // the input is valid, so only memory can fail here
  return std::string(reinterpret_cast<const char*>(out), static_cast<std::size_t>(n));
}

bool is_ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Byte offset where the text stops being white space from the left / right.
std::size_t left_end(std::string_view s) {
  std::size_t pos = 0;
  while (pos < s.size()) {
    const Unit u = next_unit(s, pos);
    if (!is_unicode_space(u.cp)) break;
    pos += u.len;
  }
  return pos;
}

std::size_t right_end(std::string_view s, std::size_t from) {
  // Walk forward (UTF-8 cannot be decoded backwards safely when invalid) and remember where the
  // last non-space character ended.
  std::size_t end = from;
  for (std::size_t pos = from; pos < s.size();) {
    const Unit u = next_unit(s, pos);
    pos += u.len;
    if (!is_unicode_space(u.cp)) end = pos;
  }
  return end;
}

}  // namespace

void append_utf8(std::string& out, char32_t cp) {
  if (cp >= 0xD800 && cp <= 0xDFFF) cp = REPLACEMENT;
  if (cp > 0x10FFFF) cp = REPLACEMENT;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool valid_utf8(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    const Unit u = next_unit(text, pos);
    if (!unit_valid(text, pos, u)) return false;
    pos += u.len;
  }
  return true;
}

std::size_t code_points(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t pos = 0; pos < text.size(); ++n) pos += next_unit(text, pos).len;
  return n;
}

std::string cut_code_points(std::string_view text, std::size_t n) {
  std::size_t pos = 0;
  for (std::size_t i = 0; i < n && pos < text.size(); ++i) pos += next_unit(text, pos).len;
  return std::string(text.substr(0, pos));
}

std::u32string decode_utf8(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const Unit u = next_unit(text, pos);
    out += u.cp;
    pos += u.len;
  }
  return out;
}

std::string encode_utf8(std::u32string_view code_points) {
  std::string out;
  out.reserve(code_points.size());
  for (char32_t cp : code_points) append_utf8(out, cp);
  return out;
}

std::string to_upper(std::string_view text) { return map_case(text, CaseOp::upper); }
std::string to_lower(std::string_view text) { return map_case(text, CaseOp::lower); }
std::string casefold(std::string_view text) { return map_case(text, CaseOp::fold); }

std::string quoted_text(std::string_view text) {
  const std::u32string cps = decode_utf8(text);
  const bool has_single = cps.find(U'\'') != std::u32string::npos;
  const bool has_double = cps.find(U'"') != std::u32string::npos;
  const char32_t q = has_single && !has_double ? U'"' : U'\'';
  std::string out(1, static_cast<char>(q));
  for (const char32_t c : cps) {
    if (c == q || c == U'\\') {
      out += '\\';
      append_utf8(out, c);
      continue;
    }
    if (c == U'\t') {
      out += "\\t";
      continue;
    }
    if (c == U'\n') {
      out += "\\n";
      continue;
    }
    if (c == U'\r') {
      out += "\\r";
      continue;
    }
    bool prints = true;
    if (c != U' ') {
      switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
        case UTF8PROC_CATEGORY_CC:
        case UTF8PROC_CATEGORY_CF:
        case UTF8PROC_CATEGORY_CS:
        case UTF8PROC_CATEGORY_CO:
        case UTF8PROC_CATEGORY_CN:
        case UTF8PROC_CATEGORY_ZS:
        case UTF8PROC_CATEGORY_ZL:
        case UTF8PROC_CATEGORY_ZP:
          prints = false;
          break;
        default:
          break;
      }
    }
    if (prints) {
      append_utf8(out, c);
      continue;
    }
    char buf[16];
    if (c < 0x100) {
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(c));
    } else if (c < 0x10000) {
      std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
    } else {
      std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(c));
    }
    out += buf;
  }
  out += static_cast<char>(q);
  return out;
}

bool is_unicode_space(char32_t c) {
  if (c <= 0x20) return c == 0x20 || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F);
  if (c < 0x85) return false;
  switch (c) {
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string strip(std::string_view text) {
  const std::size_t begin = left_end(text);
  return std::string(text.substr(begin, right_end(text, begin) - begin));
}

std::string lstrip(std::string_view text) { return std::string(text.substr(left_end(text))); }

std::string rstrip(std::string_view text) { return std::string(text.substr(0, right_end(text, 0))); }

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::string strip_ascii(std::string_view text) {
  std::size_t begin = 0, end = text.size();
  while (begin < end && is_ascii_space(text[begin])) ++begin;
  while (end > begin && is_ascii_space(text[end - 1])) --end;
  return std::string(text.substr(begin, end - begin));
}

std::vector<std::string> split(std::string_view text, std::string_view sep, int maxsplit) {
  if (sep.empty()) throw std::invalid_argument("split: empty separator");
  std::vector<std::string> out;
  std::size_t start = 0;
  for (int done = 0; maxsplit < 0 || done < maxsplit; ++done) {
    const std::size_t hit = text.find(sep, start);
    if (hit == std::string_view::npos) break;
    out.emplace_back(text.substr(start, hit - start));
    start = hit + sep.size();
  }
  out.emplace_back(text.substr(start));
  return out;
}

std::vector<std::string> split_whitespace(std::string_view text, int maxsplit) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  const auto skip_space = [&] {
    while (pos < text.size()) {
      const Unit u = next_unit(text, pos);
      if (!is_unicode_space(u.cp)) break;
      pos += u.len;
    }
  };
  for (int done = 0; maxsplit < 0 || done < maxsplit; ++done) {
    skip_space();
    if (pos == text.size()) return out;
    const std::size_t start = pos;
    while (pos < text.size()) {
      const Unit u = next_unit(text, pos);
      if (is_unicode_space(u.cp)) break;
      pos += u.len;
    }
    out.emplace_back(text.substr(start, pos - start));
  }
  // The split limit was reached: the rest, without its leading white space, is the last piece.
  skip_space();
  if (pos < text.size()) out.emplace_back(text.substr(pos));
  return out;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  if (from.empty()) {
    out.reserve(text.size() + (text.size() + 1) * to.size());
    for (std::size_t pos = 0; pos < text.size();) {
      const std::size_t len = next_unit(text, pos).len;
      out += to;
      out += text.substr(pos, len);
      pos += len;
    }
    out += to;
    return out;
  }
  std::size_t start = 0;
  for (std::size_t hit; (hit = text.find(from, start)) != std::string_view::npos;
       start = hit + from.size()) {
    out += text.substr(start, hit - start);
    out += to;
  }
  out += text.substr(start);
  return out;
}

std::string nfc(std::string_view text) { return normalise(text, UTF8PROC_STABLE | UTF8PROC_COMPOSE); }

std::string nfkc(std::string_view text) {
  return normalise(text, UTF8PROC_STABLE | UTF8PROC_COMPOSE | UTF8PROC_COMPAT);
}

std::string nfkd(std::string_view text) {
  return normalise(text, UTF8PROC_STABLE | UTF8PROC_DECOMPOSE | UTF8PROC_COMPAT);
}

std::string last_code_points(std::string_view text, std::size_t n) {
  const std::size_t total = code_points(text);
  if (total <= n) return std::string(text);
  std::size_t skip = total - n;
  std::size_t i = 0;
  while (skip > 0 && i < text.size()) {
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
    --skip;
  }
  return std::string(text.substr(i));
}

}  // namespace kestrio::base
