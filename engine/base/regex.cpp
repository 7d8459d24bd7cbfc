#include "base/regex.hpp"

#include <pcre2.h>

#include <fmt/format.h>

#include <cctype>
#include <cstdint>
#include <new>
#include <stdexcept>

#include "base/errors.hpp"
#include "base/text.hpp"

namespace kestrio::base {
namespace {

std::string pcre2_message(int code) {
  PCRE2_UCHAR buffer[256];
  const int n = pcre2_get_error_message(code, buffer, sizeof buffer);
  if (n < 0) return fmt::format("PCRE2 error {}", code);
  return std::string(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(n));
}

struct MatchDataFree {
  void operator()(pcre2_match_data* md) const { pcre2_match_data_free(md); }
};
using MatchData = std::unique_ptr<pcre2_match_data, MatchDataFree>;

bool is_name_start(char c) { return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_name_char(char c) { return is_name_start(c) || is_digit(c); }

// ---- Pattern translation ------------------------------------------------------------------------
//
// Two rules of the text helpers hold in patterns too. White space is the set is_unicode_space()
// accepts, where PCRE2's own \s list differs (U+001C..U+001F, U+180E); and without regard to
// case, i, I, U+0130 (İ) and U+0131 (ı) are one letter, which PCRE2's case folding doesn't make
// them. Patterns are rewritten before compiling: \s and \S become explicit class ranges, and
// each of the four letters (in or out of a class, in a range too) brings the other three.

// The class ranges of the code points for which `in` holds, as PCRE2 class text.
std::string class_ranges(bool (*in)(char32_t), bool wanted) {
  std::string out;
  const auto add = [&](char32_t from, char32_t to) {
    out += fmt::format("\\x{{{:x}}}", static_cast<std::uint32_t>(from));
    if (to != from) out += fmt::format("-\\x{{{:x}}}", static_cast<std::uint32_t>(to));
  };
  constexpr char32_t kLast = 0x10FFFF;
  char32_t from = 0;
  bool open = false;
  for (char32_t c = 0; c <= kLast; ++c) {
    const bool member = in(c) == wanted;
    if (member && !open) {
      from = c;
      open = true;
    } else if (!member && open) {
      add(from, c - 1);
      open = false;
    }
  }
  if (open) add(from, kLast);
  return out;
}

const std::string& space_ranges() {
  static const std::string ranges = class_ranges(is_unicode_space, true);
  return ranges;
}

const std::string& non_space_ranges() {
  static const std::string ranges = class_ranges(is_unicode_space, false);
  return ranges;
}

constexpr std::string_view kILetters = "Ii\\x{130}\\x{131}";

bool is_i_letter(char32_t c) { return c == U'I' || c == U'i' || c == 0x130 || c == 0x131; }

// The code point at `at` in UTF-8 `text` and its length in bytes (a bad byte stands for itself).
std::pair<char32_t, std::size_t> code_point_at(std::string_view text, std::size_t at) {
  const auto b = static_cast<unsigned char>(text[at]);
  std::size_t len = b < 0x80 ? 1 : b >> 5 == 0x6 ? 2 : b >> 4 == 0xE ? 3 : b >> 3 == 0x1E ? 4 : 1;
  if (at + len > text.size()) len = 1;
  if (len == 1) return {b, 1};
  char32_t cp = b & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[at + k]) & 0x3F);
  return {cp, len};
}

class Translator {
 public:
  Translator(std::string_view pattern, bool caseless) : p_(pattern), caseless_(caseless) {}

  std::string run() {
    while (i_ < p_.size()) {
      if (in_class_) {
        class_item();
      } else {
        outside();
      }
    }
    return out_;
  }

 private:
  // Copies from i_ up to and including the first `end` (or to the end of the pattern).
  void copy_through(char end) {
    const std::size_t stop = p_.find(end, i_);
    const std::size_t to = stop == std::string_view::npos ? p_.size() : stop + 1;
    out_.append(p_.substr(i_, to - i_));
    i_ = to;
  }

  // A literal code point outside a class.
  void literal(char32_t cp, std::size_t len) {
    if (caseless_ && is_i_letter(cp)) {
      out_ += "[";
      out_ += kILetters;
      out_ += "]";
    } else {
      out_.append(p_.substr(i_, len));
    }
    i_ += len;
  }

  // A \Q...\E quote starting at i_, kept as a quote; `each(cp, len)` writes each code point in it
  // (the one at i_, `len` bytes long).
  template <class Each>
  void quoted(Each&& each) {
    i_ += 2;
    const std::size_t stop = p_.find("\\E", i_);
    const std::size_t end = stop == std::string_view::npos ? p_.size() : stop;
    out_ += "\\Q";
    while (i_ < end) {
      const auto [cp, len] = code_point_at(p_, i_);
      each(cp, len);
      i_ += len;
    }
    out_ += "\\E";
    i_ = stop == std::string_view::npos ? p_.size() : stop + 2;
  }

  // A quote outside a class: each of the four letters leaves the quote for its class.
  void quoted_outside() {
    quoted([&](char32_t cp, std::size_t len) {
      if (caseless_ && is_i_letter(cp)) {
        out_ += "\\E[";
        out_ += kILetters;
        out_ += "]\\Q";
      } else {
        out_.append(p_.substr(i_, len));
      }
    });
  }

  void outside() {
    const char c = p_[i_];
    if (c == '\\') {
      escape_outside();
    } else if (c == '[') {
      open_class();
    } else if (c == '(') {
      group_start();
    } else {
      const auto [cp, len] = code_point_at(p_, i_);
      literal(cp, len);
    }
  }

  void escape_outside() {
    if (i_ + 1 >= p_.size()) {
      out_ += p_.substr(i_);
      i_ = p_.size();
      return;
    }
    const char e = p_[i_ + 1];
    if (e == 's' || e == 'S') {
      out_ += "[";
      out_ += e == 's' ? space_ranges() : non_space_ranges();
      out_ += "]";
      i_ += 2;
    } else if (e == 'Q') {
      quoted_outside();
    } else {
      copy_escape();
    }
  }

  // Copies one escape other than \s, \S and \Q whole (a braced or named argument included) and
  // returns the code point it stands for when it is one character, else -1.
  long copy_escape() {
    const std::size_t start = i_;
    const char e = p_[i_ + 1];
    long value = -1;
    if ((e == 'x' || e == 'o' || e == 'p' || e == 'P' || e == 'N' || e == 'g' || e == 'k') && i_ + 2 < p_.size() &&
        (p_[i_ + 2] == '{' || p_[i_ + 2] == '<' || p_[i_ + 2] == '\'')) {
      const char open = p_[i_ + 2];
      i_ += 3;
      const std::size_t arg = i_;
      copy_through_from(start, open == '{' ? '}' : open == '<' ? '>' : '\'');
      if (e == 'x' || e == 'o') value = number(p_.substr(arg, i_ - 1 - arg), e == 'x' ? 16 : 8);
      return value;
    }
    if (e == 'x') {
      std::size_t k = i_ + 2;
      while (k < p_.size() && k < i_ + 4 && std::isxdigit(static_cast<unsigned char>(p_[k]))) ++k;
      value = number(p_.substr(i_ + 2, k - i_ - 2), 16);
      out_.append(p_.substr(i_, k - i_));
      i_ = k;
      return value;
    }
    if (e == 'c' && i_ + 2 < p_.size()) {
      out_.append(p_.substr(i_, 3));
      i_ += 3;
      return -1;
    }
    const auto [cp, len] = code_point_at(p_, i_ + 1);
    out_.append(p_.substr(i_, 1 + len));
    i_ += 1 + len;
    switch (cp) {
      case U'n': return '\n';
      case U't': return '\t';
      case U'r': return '\r';
      case U'f': return '\f';
      case U'a': return 7;
      case U'e': return 27;
      default: break;
    }
    if ((cp >= U'a' && cp <= U'z') || (cp >= U'A' && cp <= U'Z') || (cp >= U'0' && cp <= U'9')) return -1;
    return static_cast<long>(cp);  // an escaped punctuation character stands for itself
  }

  void copy_through_from(std::size_t start, char end) {
    const std::size_t stop = p_.find(end, i_);
    const std::size_t to = stop == std::string_view::npos ? p_.size() : stop + 1;
    out_.append(p_.substr(start, to - start));
    i_ = to;
  }

  static long number(std::string_view digits, int base) {
    long v = 0;
    for (char d : digits) {
      const int x = d >= '0' && d <= '9' ? d - '0' : d >= 'a' && d <= 'f' ? d - 'a' + 10 : d >= 'A' && d <= 'F' ? d - 'A' + 10 : -1;
      if (x < 0 || x >= base) return -1;
      v = v * base + x;
      if (v > 0x10FFFF) return -1;
    }
    return digits.empty() ? -1 : v;
  }

  void group_start() {
    const std::string_view rest = p_.substr(i_);
    if (rest.starts_with("(*")) return copy_through(')');
    if (!rest.starts_with("(?")) {
      out_ += '(';
      ++i_;
      return;
    }
    if (rest.starts_with("(?#") || rest.starts_with("(?&") || rest.starts_with("(?(") || rest.starts_with("(?P=") ||
        rest.starts_with("(?P>")) {
      return copy_through(')');
    }
    if (rest.starts_with("(?P<") || (rest.starts_with("(?<") && rest.size() > 3 && rest[3] != '=' && rest[3] != '!')) {
      return copy_through('>');
    }
    if (rest.starts_with("(?'")) {
      out_ += "(?'";
      i_ += 3;
      return copy_through('\'');
    }
    // Option letters, as in (?i) or (?s-m:...), up to their ':' or ')'.
    std::size_t k = i_ + 2;
    while (k < p_.size() && (std::isalpha(static_cast<unsigned char>(p_[k])) || p_[k] == '-' || p_[k] == '^')) ++k;
    if (k > i_ + 2 && k < p_.size() && (p_[k] == ':' || p_[k] == ')')) {
      out_.append(p_.substr(i_, k + 1 - i_));
      i_ = k + 1;
      return;
    }
    out_ += "(?";
    i_ += 2;
  }

  void open_class() {
    in_class_ = true;
    has_i_ = false;
    trailing_dash_ = std::string::npos;
    prev_ = -1;
    range_from_ = -1;
    out_ += '[';
    ++i_;
    if (i_ < p_.size() && p_[i_] == '^') {
      out_ += '^';
      ++i_;
    }
    if (i_ < p_.size() && p_[i_] == ']') {  // a ']' first is a member
      member(']');
      out_ += ']';
      ++i_;
    }
  }

  // Notes one member of the class for the four-letter rule, ending a range it closes.
  void member(long cp) {
    trailing_dash_ = std::string::npos;
    if (range_from_ >= 0 && cp >= 0) {
      for (char32_t c : {U'I', U'i', char32_t{0x130}, char32_t{0x131}}) {
        if (static_cast<long>(c) >= range_from_ && static_cast<long>(c) <= cp) has_i_ = true;
      }
      range_from_ = -1;
      prev_ = -1;
      return;
    }
    range_from_ = -1;
    if (cp >= 0 && is_i_letter(static_cast<char32_t>(cp))) has_i_ = true;
    prev_ = cp;
  }

  void class_item() {
    const char c = p_[i_];
    if (c == ']') {
      // Before a literal '-' that ends the class, which would otherwise start a range with them.
      if (caseless_ && has_i_) out_.insert(trailing_dash_ == std::string::npos ? out_.size() : trailing_dash_, kILetters);
      out_ += ']';
      ++i_;
      in_class_ = false;
      return;
    }
    if (c == '[' && i_ + 1 < p_.size() && (p_[i_ + 1] == ':' || p_[i_ + 1] == '.' || p_[i_ + 1] == '=')) {
      const std::size_t stop = p_.find(std::string{p_[i_ + 1], ']'}, i_ + 2);
      const std::size_t to = stop == std::string_view::npos ? p_.size() : stop + 2;
      out_.append(p_.substr(i_, to - i_));
      i_ = to;
      member(-1);
      return;
    }
    if (c == '-' && prev_ >= 0 && i_ + 1 < p_.size() && p_[i_ + 1] != ']') {
      trailing_dash_ = std::string::npos;
      range_from_ = prev_;
      out_ += '-';
      ++i_;
      return;
    }
    if (c == '\\' && i_ + 1 < p_.size()) {
      const char e = p_[i_ + 1];
      if (e == 's' || e == 'S') {
        out_ += e == 's' ? space_ranges() : non_space_ranges();
        i_ += 2;
        member(-1);
        return;
      }
      if (e == 'Q') {
        quoted([&](char32_t cp, std::size_t len) {
          out_.append(p_.substr(i_, len));
          member(static_cast<long>(cp));
        });
        return;
      }
      member(copy_escape());
      return;
    }
    const auto [cp, len] = code_point_at(p_, i_);
    const std::size_t at = out_.size();
    out_.append(p_.substr(i_, len));
    i_ += len;
    member(static_cast<long>(cp));
    if (cp == U'-') trailing_dash_ = at;
  }

  std::string_view p_;
  bool caseless_;
  std::string out_;
  std::size_t i_ = 0;
  bool in_class_ = false;
  bool has_i_ = false;
  long prev_ = -1;        // the last single member, for a range that follows
  long range_from_ = -1;  // the start of a range whose end comes next
  std::size_t trailing_dash_ = std::string::npos;  // where a literal '-' just written starts
};

}  // namespace

namespace detail {

struct CompiledRegex {
  std::string pattern;
  pcre2_code* code = nullptr;
  std::size_t groups = 0;
  std::shared_ptr<const Match::Names> names;

  CompiledRegex() = default;
  CompiledRegex(const CompiledRegex&) = delete;
  CompiledRegex& operator=(const CompiledRegex&) = delete;
  ~CompiledRegex() { pcre2_code_free(code); }

  // Reads the name table: each entry is the group number in two bytes, most significant
  // first, then the name and a NUL.
  void load_names() {
    uint32_t name_count = 0, entry_size = 0;
    PCRE2_SPTR table = nullptr;
    pcre2_pattern_info(code, PCRE2_INFO_NAMECOUNT, &name_count);
    if (name_count == 0) return;
    pcre2_pattern_info(code, PCRE2_INFO_NAMEENTRYSIZE, &entry_size);
    pcre2_pattern_info(code, PCRE2_INFO_NAMETABLE, &table);
    auto table_names = std::make_shared<Match::Names>();
    for (uint32_t i = 0; i < name_count; ++i) {
      const PCRE2_SPTR entry = table + static_cast<std::size_t>(i) * entry_size;
      const std::size_t number = (static_cast<std::size_t>(entry[0]) << 8) | entry[1];
      table_names->emplace(reinterpret_cast<const char*>(entry + 2), number);
    }
    names = std::move(table_names);
  }

  MatchData new_match_data() const {
    MatchData md(pcre2_match_data_create_from_pattern(code, nullptr));
    if (!md) throw std::bad_alloc();
    return md;
  }

  std::optional<Match> run(pcre2_match_data* md, std::string_view subject, std::size_t start,
                           uint32_t options) const {
    if (start > subject.size()) return std::nullopt;
    const auto* data = reinterpret_cast<PCRE2_SPTR>(subject.data());
    int rc = pcre2_match(code, data, subject.size(), start, options, md, nullptr);
    if (rc == PCRE2_ERROR_JIT_STACKLIMIT) {
      // The JIT's small fixed stack ran out on a deeply nested match; the interpreter keeps its
      // backtracking state on the heap and can finish it.
      rc = pcre2_match(code, data, subject.size(), start, options | PCRE2_NO_JIT, md, nullptr);
    }
    if (rc == PCRE2_ERROR_NOMATCH) return std::nullopt;
    if (rc < 0) {
      throw RuntimeError(fmt::format("A text pattern could not be matched ({}).", pcre2_message(rc)));
    }
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
    Match m;
    m.names_ = names;
    m.groups_.reserve(groups + 1);
    m.spans_.reserve(groups + 1);
    for (std::size_t i = 0; i <= groups; ++i) {
      const bool set = i < static_cast<std::size_t>(rc) && ov[2 * i] != PCRE2_UNSET;
      if (set) {
        m.groups_.emplace_back(std::string(subject.substr(ov[2 * i], ov[2 * i + 1] - ov[2 * i])));
        m.spans_.emplace_back(ov[2 * i], ov[2 * i + 1]);
      } else {
        m.groups_.emplace_back(std::nullopt);
        m.spans_.emplace_back(Match::npos, Match::npos);
      }
    }
    return m;
  }

  // Calls fn(match) for each match left to right, after an empty
  // match the next search may not produce an empty match at the same place.
  template <typename Fn>
  void each(std::string_view subject, bool global, Fn&& fn) const {
    MatchData md = new_match_data();
    std::size_t pos = 0;
    uint32_t options = 0;
    while (pos <= subject.size()) {
      std::optional<Match> m = run(md.get(), subject, pos, options);
      if (!m) return;
      const std::size_t start = m->start(), end = m->end();
      fn(*m);  // may move the match away
      if (!global) return;
      pos = end;
      options = start == end ? PCRE2_NOTEMPTY_ATSTART : 0;
    }
  }
};

}  // namespace detail

const std::optional<std::string>& Match::named(std::string_view name) const {
  if (names_) {
    auto it = names_->find(name);
    if (it != names_->end()) return groups_.at(it->second);
  }
  throw std::out_of_range(fmt::format("no group named '{}'", name));
}

Regex::Regex(std::string_view pattern, Flags flags) {
  auto c = std::make_shared<detail::CompiledRegex>();
  c->pattern = std::string(pattern);
  uint32_t options = PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF;
  if (flags.case_insensitive) options |= PCRE2_CASELESS;
  if (flags.multiline) options |= PCRE2_MULTILINE;
  if (flags.dotall) options |= PCRE2_DOTALL;
  int error = 0;
  PCRE2_SIZE offset = 0;
  const std::string translated = Translator(pattern, flags.case_insensitive).run();
  c->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(translated.data()), translated.size(), options, &error,
                          &offset, nullptr);
  if (!c->code) {
    throw std::invalid_argument(
        fmt::format("bad regular expression '{}': {} at offset {}", pattern, pcre2_message(error), offset));
  }
  // Without JIT support (or where executable memory is refused) the interpreter is used.
  pcre2_jit_compile(c->code, PCRE2_JIT_COMPLETE);

  uint32_t capture_count = 0;
  pcre2_pattern_info(c->code, PCRE2_INFO_CAPTURECOUNT, &capture_count);
  c->groups = capture_count;

  c->load_names();
  compiled_ = std::move(c);
}

const std::string& Regex::pattern() const { return compiled_->pattern; }

std::size_t Regex::group_count() const { return compiled_->groups; }

bool Regex::full_match(std::string_view subject) const { return full(subject).has_value(); }

bool Regex::search(std::string_view subject) const { return find(subject).has_value(); }

std::optional<Match> Regex::match_at_start(std::string_view subject) const {
  auto md = compiled_->new_match_data();
  return compiled_->run(md.get(), subject, 0, PCRE2_ANCHORED);
}

std::optional<Match> Regex::find(std::string_view subject, std::size_t start) const {
  auto md = compiled_->new_match_data();
  return compiled_->run(md.get(), subject, start, 0);
}

std::optional<Match> Regex::full(std::string_view subject) const {
  auto md = compiled_->new_match_data();
  return compiled_->run(md.get(), subject, 0, PCRE2_ANCHORED | PCRE2_ENDANCHORED);
}

std::vector<Match> Regex::find_all(std::string_view subject) const {
  std::vector<Match> out;
  compiled_->each(subject, true, [&](Match& m) { out.push_back(std::move(m)); });
  return out;
}

std::string Regex::replace(std::string_view subject, const std::function<std::string(const Match&)>& fn) const {
  std::string out;
  std::size_t at = 0;
  for (const Match& m : find_all(subject)) {
    out.append(subject.substr(at, m.start() - at));
    out += fn(m);
    at = m.end();
  }
  out.append(subject.substr(at));
  return out;
}

std::string Regex::replace(std::string_view subject, std::string_view replacement, bool global) const {
  // The replacement is parsed first, so a malformed one fails even when nothing matches.
  struct Piece {
    std::string literal;
    std::size_t group = Match::npos;
  };
  std::vector<Piece> pieces;
  const auto bad = [&](std::string_view why) {
    return std::invalid_argument(fmt::format("bad replacement '{}' for '{}': {}", replacement, pattern(), why));
  };
  const auto group_ref = [&](std::string_view ref) -> std::size_t {
    std::size_t number = 0;
    if (is_digit(ref[0])) {
      for (char c : ref) {
        if (!is_digit(c)) throw bad("a group reference is neither a number nor a name");
        number = number * 10 + static_cast<std::size_t>(c - '0');
        if (number > compiled_->groups) throw bad(fmt::format("no group {}", ref));
      }
      return number;
    }
    if (compiled_->names) {
      auto it = compiled_->names->find(ref);
      if (it != compiled_->names->end()) return it->second;
    }
    throw bad(fmt::format("no group named '{}'", ref));
  };
  std::string literal;
  for (std::size_t i = 0; i < replacement.size(); ++i) {
    const char c = replacement[i];
    if (c != '$') {
      literal += c;
      continue;
    }
    if (++i >= replacement.size()) throw bad("a lone $ at the end");
    std::string_view ref;
    if (replacement[i] == '$') {
      literal += '$';
      continue;
    } else if (replacement[i] == '{') {
      const std::size_t close = replacement.find('}', i);
      if (close == std::string_view::npos) throw bad("a ${ without its }");
      ref = replacement.substr(i + 1, close - i - 1);
      if (ref.empty()) throw bad("an empty ${}");
      i = close;
    } else if (is_digit(replacement[i])) {
      std::size_t j = i;
      while (j < replacement.size() && is_digit(replacement[j])) ++j;
      ref = replacement.substr(i, j - i);
      i = j - 1;
    } else if (is_name_start(replacement[i])) {
      std::size_t j = i;
      while (j < replacement.size() && is_name_char(replacement[j])) ++j;
      ref = replacement.substr(i, j - i);
      i = j - 1;
    } else {
      throw bad("$ must be followed by a group number, a name, { or $");
    }
    pieces.push_back({std::move(literal), group_ref(ref)});
    literal.clear();
  }
  pieces.push_back({std::move(literal), Match::npos});

  std::string out;
  std::size_t last = 0;
  compiled_->each(subject, global, [&](const Match& m) {
    out.append(subject.substr(last, m.start() - last));
    for (const Piece& p : pieces) {
      out += p.literal;
      if (p.group != Match::npos && m.group(p.group)) out += *m.group(p.group);
    }
    last = m.end();
  });
  out.append(subject.substr(last));
  return out;
}

std::vector<std::string> Regex::split(std::string_view subject) const {
  std::vector<std::string> out;
  std::size_t last = 0;
  compiled_->each(subject, true, [&](const Match& m) {
    out.emplace_back(subject.substr(last, m.start() - last));
    for (std::size_t g = 1; g < m.size(); ++g) out.push_back(m.group(g).value_or(std::string()));
    last = m.end();
  });
  out.emplace_back(subject.substr(last));
  return out;
}

}  // namespace kestrio::base
