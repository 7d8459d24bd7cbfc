#include "base/json_text.hpp"

#include "base/text.hpp"

#include "base/atomic_file.hpp"
#include "base/errors.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kestrio::base {
namespace {

// Decodes one UTF-8 sequence at s[i]. Returns the code point and advances i, or returns -1 for a
// malformed sequence (overlong forms, surrogates and values above U+10FFFF are malformed).
long decode_utf8(std::string_view s, size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  int len = 0;
  long cp = 0;
  long min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return -1;
  }
  if (i + len > s.size()) return -1;
  for (int k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return -1;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return -1;
  i += len;
  return cp;
}

void append_u_escape(std::string& out, long unit) {
  static constexpr char hex[] = "0123456789abcdef";
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += hex[(unit >> shift) & 0xF];
}

// ---------------------------------------------------------------------------------------------
// Writing

class Writer {
 public:
  explicit Writer(const JsonStyle& style)
      : style_(style),
        item_sep_(style.indent >= 0 || style.tight ? "," : ", "),
        key_sep_(style.tight ? ":" : ": ") {}

  void value(const Json& v, int depth) {
    switch (v.type()) {
      case Json::value_t::null:
        out_ += "null";
        return;
      case Json::value_t::boolean:
        out_ += v.get<bool>() ? "true" : "false";
        return;
      case Json::value_t::number_integer:
        out_ += fmt::format_int(v.get<std::int64_t>()).str();
        return;
      case Json::value_t::number_unsigned:
        out_ += fmt::format_int(v.get<std::uint64_t>()).str();
        return;
      case Json::value_t::number_float:
        out_ += float_text(v.get<double>());
        return;
      case Json::value_t::string:
        string(v.get_ref<const std::string&>());
        return;
      case Json::value_t::array:
        array(v, depth);
        return;
      case Json::value_t::object:
        object(v, depth);
        return;
      case Json::value_t::binary:
      case Json::value_t::discarded:
        break;
    }
    throw ValueError("Binary data can't be written as JSON text.");
  }

  std::string take() { return std::move(out_); }

 private:
  void newline(int depth) {
    out_ += '\n';
    out_.append(static_cast<size_t>(depth) * static_cast<size_t>(style_.indent), ' ');
  }

  void array(const Json& v, int depth) {
    if (v.empty()) {
      out_ += "[]";
      return;
    }
    out_ += '[';
    bool first = true;
    for (const auto& item : v) {
      if (!first) out_ += item_sep_;
      first = false;
      if (style_.indent >= 0) newline(depth + 1);
      value(item, depth + 1);
    }
    if (style_.indent >= 0) newline(depth);
    out_ += ']';
  }

  void object(const Json& v, int depth) {
    if (v.empty()) {
      out_ += "{}";
      return;
    }
    const auto& members = v.get_ref<const Json::object_t&>();
    std::vector<const Json::object_t::value_type*> order;
    order.reserve(members.size());
    for (const auto& m : members) order.push_back(&m);
    if (style_.sort_keys) {
      // std::string compares bytes as unsigned, so UTF-8 byte order is code-point order.
      std::stable_sort(order.begin(), order.end(),
                       [](const auto* a, const auto* b) { return a->first < b->first; });
    }
    out_ += '{';
    bool first = true;
    for (const auto* m : order) {
      if (!first) out_ += item_sep_;
      first = false;
      if (style_.indent >= 0) newline(depth + 1);
      string(m->first);
      out_ += key_sep_;
      value(m->second, depth + 1);
    }
    if (style_.indent >= 0) newline(depth);
    out_ += '}';
  }

  void string(std::string_view s) {
    out_ += '"';
    size_t i = 0;
    while (i < s.size()) {
      const auto c = static_cast<unsigned char>(s[i]);
      if (c >= 0x80) {
        const size_t start = i;
        const long cp = decode_utf8(s, i);
        if (cp < 0) throw ValueError("Text for JSON is not valid UTF-8.");
        if (!style_.ascii) {
          out_.append(s.substr(start, i - start));
        } else if (cp >= 0x10000) {
          const long v = cp - 0x10000;
          append_u_escape(out_, 0xD800 | (v >> 10));
          append_u_escape(out_, 0xDC00 | (v & 0x3FF));
        } else {
          append_u_escape(out_, cp);
        }
        continue;
      }
      ++i;
      switch (c) {
        case '"':
          out_ += "\\\"";
          break;
        case '\\':
          out_ += "\\\\";
          break;
        case '\n':
          out_ += "\\n";
          break;
        case '\r':
          out_ += "\\r";
          break;
        case '\t':
          out_ += "\\t";
          break;
        case '\b':
          out_ += "\\b";
          break;
        case '\f':
          out_ += "\\f";
          break;
        default:
          // DEL is escaped only in the ASCII form.
          if (c < 0x20 || (c == 0x7F && style_.ascii)) {
            append_u_escape(out_, c);
          } else {
            out_ += static_cast<char>(c);
          }
      }
    }
    out_ += '"';
  }

  const JsonStyle& style_;
  const char* item_sep_;
  const char* key_sep_;
  std::string out_;
};

// ---------------------------------------------------------------------------------------------
// Parsing

// A limit keeps a hostile document
// from exhausting the stack.
constexpr int kMaxDepth = 1000;

class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  Json document() {
    skip_ws();
    Json v = value(0);
    skip_ws();
    if (pos_ != s_.size()) fail("extra data", pos_);
    return v;
  }

  [[noreturn]] void fail(std::string_view what, size_t at) const {
    size_t line = 1;
    size_t line_start = 0;
    for (size_t k = 0; k < at && k < s_.size(); ++k) {
      if (s_[k] == '\n') ++line, line_start = k + 1;
    }
    size_t column = 1;
    for (size_t k = line_start; k < at && k < s_.size(); ++k) {
      if ((static_cast<unsigned char>(s_[k]) & 0xC0) != 0x80) ++column;
    }
    throw ValueError(fmt::format("Not valid JSON: {} at line {} column {}.", what, line, column));
  }

 private:
  bool at_end() const { return pos_ >= s_.size(); }
  char peek() const { return at_end() ? '\0' : s_[pos_]; }
  bool starts(std::string_view word) const { return s_.substr(pos_, word.size()) == word; }

  void skip_ws() {
    while (!at_end()) {
      const char c = s_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++pos_;
    }
  }

  Json value(int depth) {
    if (depth >= kMaxDepth) fail("nesting too deep", pos_);
    switch (peek()) {
      case '"':
        return Json(string());
      case '{':
        return object(depth);
      case '[':
        return array(depth);
      case 'n':
        if (starts("null")) return word(4, nullptr);
        break;
      case 't':
        if (starts("true")) return word(4, true);
        break;
      case 'f':
        if (starts("false")) return word(5, false);
        break;
      case 'N':
        if (starts("NaN")) return word(3, std::numeric_limits<double>::quiet_NaN());
        break;
      case 'I':
        if (starts("Infinity")) return word(8, std::numeric_limits<double>::infinity());
        break;
      case '-':
        if (starts("-Infinity")) return word(9, -std::numeric_limits<double>::infinity());
        return number();
      default:
        if (peek() >= '0' && peek() <= '9') return number();
    }
    fail("expecting value", pos_);
  }

  Json word(size_t length, Json v) {
    pos_ += length;
    return v;
  }

  static bool digit(char c) { return c >= '0' && c <= '9'; }

  // The number grammar of JSON: -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][-+]?[0-9]+)? ; a "." or "e" that
  // no digit follows is not part of the number.
  Json number() {
    const size_t start = pos_;
    size_t i = pos_;
    if (s_[i] == '-') ++i;
    if (i >= s_.size() || !digit(s_[i])) fail("expecting value", start);
    if (s_[i] == '0') {
      ++i;
    } else {
      while (i < s_.size() && digit(s_[i])) ++i;
    }
    bool is_float = false;
    if (i + 1 < s_.size() && s_[i] == '.' && digit(s_[i + 1])) {
      is_float = true;
      i += 2;
      while (i < s_.size() && digit(s_[i])) ++i;
    }
    if (i < s_.size() && (s_[i] == 'e' || s_[i] == 'E')) {
      size_t j = i + 1;
      if (j < s_.size() && (s_[j] == '+' || s_[j] == '-')) ++j;
      if (j < s_.size() && digit(s_[j])) {
        while (j < s_.size() && digit(s_[j])) ++j;
        is_float = true;
        i = j;
      }
    }
    pos_ = i;
    const char* first = s_.data() + start;
    const char* last = s_.data() + i;
    if (!is_float) {
      std::int64_t n = 0;
      if (std::from_chars(first, last, n).ec == std::errc()) return Json(n);
      std::uint64_t u = 0;
      if (*first != '-' && std::from_chars(first, last, u).ec == std::errc()) return Json(u);
    }
    double d = 0;
    const auto r = std::from_chars(first, last, d);
    if (r.ec == std::errc::result_out_of_range) d = out_of_range(std::string_view(first, last - first));
    return Json(d);
  }

  // from_chars gives no value for a number beyond the double range; the reader gives infinity for an
  // overflow and zero for an underflow, both with the number's sign.
  static double out_of_range(std::string_view text) {
    const bool neg = text.front() == '-';
    long long point = 0;  // decimal exponent of the first significant digit
    bool seen = false;
    bool after_dot = false;
    size_t k = neg ? 1 : 0;
    for (; k < text.size() && text[k] != 'e' && text[k] != 'E'; ++k) {
      const char c = text[k];
      if (c == '.') {
        after_dot = true;
        continue;
      }
      if (!seen && c != '0') {
        seen = true;
        if (after_dot) --point;
      } else if (seen && !after_dot) {
        ++point;
      } else if (!seen && after_dot) {
        --point;
      }
    }
    long long exp = 0;
    if (k < text.size()) {
      ++k;
      bool eneg = false;
      if (text[k] == '+' || text[k] == '-') eneg = text[k++] == '-';
      for (; k < text.size(); ++k) exp = std::min<long long>(exp * 10 + (text[k] - '0'), 1'000'000'000);
      if (eneg) exp = -exp;
    }
    const double mag = point + exp > 0 ? std::numeric_limits<double>::infinity() : 0.0;
    return neg ? -mag : mag;
  }

  // The four hex digits at s_[at]; `esc` is where the escape's backslash stands.
  unsigned hex4(size_t at, size_t esc) {
    if (at + 4 > s_.size()) fail("invalid \\uXXXX escape", esc);
    unsigned v = 0;
    for (size_t k = at; k < at + 4; ++k) {
      const char c = s_[k];
      v <<= 4;
      if (c >= '0' && c <= '9') {
        v |= static_cast<unsigned>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        v |= static_cast<unsigned>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        v |= static_cast<unsigned>(c - 'A' + 10);
      } else {
        fail("invalid \\uXXXX escape", esc);
      }
    }
    return v;
  }

  std::string string() {
    const size_t open = pos_++;
    std::string out;
    while (true) {
      if (at_end()) fail("unterminated string", open);
      const auto c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        ++pos_;
        return out;
      }
      if (c < 0x20) fail("invalid control character", pos_);
      if (c >= 0x80) {
        const size_t start = pos_;
        if (decode_utf8(s_, pos_) < 0) fail("text that is not UTF-8", start);
        out.append(s_.substr(start, pos_ - start));
        continue;
      }
      if (c != '\\') {
        out += static_cast<char>(c);
        ++pos_;
        continue;
      }
      const size_t esc = pos_;
      if (pos_ + 1 >= s_.size()) fail("unterminated string", open);
      const char e = s_[pos_ + 1];
      pos_ += 2;
      switch (e) {
        case '"':
          out += '"';
          break;
        case '\\':
          out += '\\';
          break;
        case '/':
          out += '/';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          long cp = hex4(pos_, esc);
          pos_ += 4;
          if (cp >= 0xD800 && cp <= 0xDBFF && starts("\\u")) {
            const unsigned low = hex4(pos_ + 2, pos_);
            if (low >= 0xDC00 && low <= 0xDFFF) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
              pos_ += 6;
            }
          }
          // A lone surrogate has no UTF-8 form; refusing it beats storing broken text.
          if (cp >= 0xD800 && cp <= 0xDFFF) fail("a lone surrogate \\uXXXX escape", esc);
          append_utf8(out, static_cast<char32_t>(cp));
          break;
        }
        default:
          fail("invalid \\escape", esc);
      }
    }
  }

  Json array(int depth) {
    ++pos_;
    Json out = Json::array();
    skip_ws();
    if (peek() == ']') {
      ++pos_;
      return out;
    }
    while (true) {
      skip_ws();
      out.push_back(value(depth + 1));
      skip_ws();
      if (peek() == ']') {
        ++pos_;
        return out;
      }
      if (peek() != ',') fail("expecting ',' delimiter", pos_);
      ++pos_;
    }
  }

  Json object(int depth) {
    ++pos_;
    // Members are gathered first: a repeated key keeps its first place and its last value, and an
    // index makes that lookup cheap for large objects (ordered_json's own lookup is linear).
    std::vector<std::pair<std::string, Json>> members;
    std::unordered_map<std::string, size_t> index;
    skip_ws();
    if (peek() == '}') {
      ++pos_;
      return Json::object();
    }
    while (true) {
      skip_ws();
      if (peek() != '"') fail("expecting property name enclosed in double quotes", pos_);
      std::string key = string();
      skip_ws();
      if (peek() != ':') fail("expecting ':' delimiter", pos_);
      ++pos_;
      skip_ws();
      Json v = value(depth + 1);
      auto found = index.find(key);
      if (found != index.end()) {
        members[found->second].second = std::move(v);
      } else {
        index.emplace(key, members.size());
        members.emplace_back(std::move(key), std::move(v));
      }
      skip_ws();
      if (peek() == '}') {
        ++pos_;
        break;
      }
      if (peek() != ',') fail("expecting ',' delimiter", pos_);
      ++pos_;
    }
    Json out = Json::object();
    auto& obj = out.get_ref<Json::object_t&>();
    obj.reserve(members.size());
    // Keys are already unique, so the plain vector append of ordered_map is enough.
    auto& base = static_cast<Json::object_t::Container&>(obj);
    for (auto& [k, v] : members) base.emplace_back(std::move(k), std::move(v));
    return out;
  }

  std::string_view s_;
  size_t pos_ = 0;
};

}  // namespace

std::string json_text(const Json& value, const JsonStyle& style) {
  Writer w(style);
  w.value(value, 0);
  return w.take();
}

Json json_parse(std::string_view text, bool refuse_bom) {
  if (text.substr(0, 3) == "\xEF\xBB\xBF") {
    if (refuse_bom) throw ValueError("Not valid JSON: the text starts with a byte order mark.");
    text.remove_prefix(3);
  }
  return Parser(text).document();
}

std::string float_text(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "Infinity" : "-Infinity";
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view s(buf, static_cast<size_t>(r.ptr - buf));  // e.g. "-1.2345e+02", shortest digits
  std::string out;
  if (s.front() == '-') {
    out += '-';
    s.remove_prefix(1);
  }
  const size_t e = s.find('e');
  std::string digits(1, s[0]);
  if (e > 1) digits.append(s.substr(2, e - 2));
  std::string_view exp_text = s.substr(e + 1);
  if (exp_text.front() == '+') exp_text.remove_prefix(1);
  int exp = 0;
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp);
  const int n = static_cast<int>(digits.size());
  if (exp < -4 || exp >= 16) {
    out += digits[0];
    if (n > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += exp < 0 ? "e-" : "e+";
    if (std::abs(exp) < 10) out += '0';
    out += std::to_string(std::abs(exp));
  } else if (exp >= 0) {
    if (n <= exp + 1) {
      out += digits;
      out.append(static_cast<size_t>(exp + 1 - n), '0');
      out += ".0";
    } else {
      out.append(digits, 0, static_cast<size_t>(exp + 1));
      out += '.';
      out.append(digits, static_cast<size_t>(exp + 1));
    }
  } else {
    out += "0.";
    out.append(static_cast<size_t>(-exp - 1), '0');
    out += digits;
  }
  return out;
}

double round_half_even(double v, int places) {
  // Beyond these bounds the answer is v itself, or a zero of v's sign.
  if (!std::isfinite(v) || places > 323) return v;
  if (places < -308) return 0.0 * v;
  // The exact decimal value of the double: 1074 fractional digits hold every double exactly.
  static constexpr int kAllDigits = 1074;
  std::vector<char> buf(kAllDigits + 400);
  const auto r =
      std::to_chars(buf.data(), buf.data() + buf.size(), std::fabs(v), std::chars_format::fixed, kAllDigits);
  const std::string_view s(buf.data(), static_cast<size_t>(r.ptr - buf.data()));
  const size_t dot = s.find('.');
  std::string digits(s.substr(0, dot));
  const long int_len = static_cast<long>(digits.size());
  digits.append(s.substr(dot + 1));
  const long keep = int_len + places;  // digits before the rounding position
  if (keep >= static_cast<long>(digits.size())) return v;
  std::string kept;
  if (keep >= 0) {
    kept = digits.substr(0, static_cast<size_t>(keep));
    const char first_dropped = digits[static_cast<size_t>(keep)];
    const bool rest_zero = digits.find_first_not_of('0', static_cast<size_t>(keep) + 1) == std::string::npos;
    const bool last_odd = !kept.empty() && ((kept.back() - '0') % 2 == 1);
    const bool up = first_dropped > '5' || (first_dropped == '5' && (!rest_zero || last_odd));
    if (up) {
      long k = static_cast<long>(kept.size()) - 1;
      while (k >= 0 && kept[static_cast<size_t>(k)] == '9') kept[static_cast<size_t>(k--)] = '0';
      if (k >= 0) {
        ++kept[static_cast<size_t>(k)];
      } else {
        kept.insert(kept.begin(), '1');
      }
    }
  }
  double out = 0.0;
  if (!kept.empty()) {
    kept += 'e';
    kept += std::to_string(-places);
    const auto pr = std::from_chars(kept.data(), kept.data() + kept.size(), out);
    if (pr.ec == std::errc::result_out_of_range) throw ValueError("The rounded value is too large to hold.");
  }
  return std::signbit(v) ? -out : out;
}

bool truthy(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return false;
    case Json::value_t::boolean:
      return v.get<bool>();
    case Json::value_t::number_integer:
      return v.get<std::int64_t>() != 0;
    case Json::value_t::number_unsigned:
      return v.get<std::uint64_t>() != 0;
    case Json::value_t::number_float:
      return v.get<double>() != 0.0;  // NaN is true
    case Json::value_t::string:
      return !v.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object:
      return !v.empty();
    case Json::value_t::binary:
      return !v.get_binary().empty();
    case Json::value_t::discarded:
      break;
  }
  return false;
}

std::optional<Json> read_json_file(const std::filesystem::path& path) {
  const auto text = read_file(path);
  if (!text) return std::nullopt;
  try {
    return json_parse(*text);
  } catch (const ValueError&) {
    return std::nullopt;
  }
}

}  // namespace kestrio::base
