#include "base/regex.hpp"

#include <pcre2.h>

#include <fmt/format.h>

#include <new>
#include <stdexcept>

#include "base/errors.hpp"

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
  c->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), options, &error,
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
