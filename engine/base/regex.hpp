#pragma once
// The one regular-expression engine of the program: PCRE2 on UTF-8 with Unicode properties for
// \w, \d, \s and \b, compiled once and JIT-compiled when the platform
// allows. A Regex is immutable after construction, cheap to copy, and safe to use from many
// threads at once (each match gets its own match data).
//
// Iteration (find_all, replace, split): an empty match is allowed right after
// a non-empty one, and after an empty match the next one must not be empty at the same place.
// Invalid UTF-8 in a subject never throws: invalid bytes simply match nothing.
// Offsets are byte offsets into the subject.
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrio::base {

namespace detail {
struct CompiledRegex;
}

class Match {
 public:
  static constexpr std::size_t npos = static_cast<std::size_t>(-1);

  // Number of groups including group 0 (the whole match).
  std::size_t size() const { return groups_.size(); }
  // Group `i`'s text, or nullopt when the group did not take part in the match.
  // Throws std::out_of_range for a group the pattern does not have.
  const std::optional<std::string>& group(std::size_t i) const { return groups_.at(i); }
  // A named group (?<name>...); throws std::out_of_range for a name the pattern does not have.
  const std::optional<std::string>& named(std::string_view name) const;
  // The whole match.
  const std::string& str() const { return *groups_[0]; }
  // Byte offsets of group `i`; npos when the group did not take part.
  std::size_t start(std::size_t i = 0) const { return spans_.at(i).first; }
  std::size_t end(std::size_t i = 0) const { return spans_.at(i).second; }

 private:
  friend struct detail::CompiledRegex;
  using Names = std::map<std::string, std::size_t, std::less<>>;
  std::vector<std::optional<std::string>> groups_;
  std::vector<std::pair<std::size_t, std::size_t>> spans_;
  std::shared_ptr<const Names> names_;
};

struct RegexFlags {
  bool case_insensitive = false;
  bool multiline = false;  // ^ and $ also match at line breaks
  bool dotall = false;     // . also matches a line break
};

class Regex {
 public:
  using Flags = RegexFlags;

  // Throws std::invalid_argument with PCRE2's message when the pattern is not valid: patterns
  // are written by programmers, so a bad one is a fault of the program.
  explicit Regex(std::string_view pattern, Flags flags = {});

  const std::string& pattern() const;
  // Number of capturing groups (not counting group 0).
  std::size_t group_count() const;

  // The whole subject matches.
  bool full_match(std::string_view subject) const;
  // A match somewhere in the subject.
  bool search(std::string_view subject) const;

  // A match that starts at the beginning of the subject.
  std::optional<Match> match_at_start(std::string_view subject) const;
  // The first match at or after byte offset `start`; look-behind may still see the text before
  // it, and ^ does not match at `start` unless it is a line start.
  std::optional<Match> find(std::string_view subject, std::size_t start = 0) const;
  // A match of the whole subject.
  std::optional<Match> full(std::string_view subject) const;
  // Every non-overlapping match, left to right.
  std::vector<Match> find_all(std::string_view subject) const;

  // The subject with matches replaced (all of them, or only the first when `global` is false).
  // In the replacement, $1 or ${1} insert a group, ${name} a named group, $$ a dollar sign; a
  // group that did not take part inserts nothing. A malformed replacement or an unknown group
  // is a programming error: std::invalid_argument.
  std::string replace(std::string_view subject, std::string_view replacement, bool global = true) const;
  // The subject with every match replaced by what `fn` makes of it.
  std::string replace(std::string_view subject, const std::function<std::string(const Match&)>& fn) const;

  // The pieces between matches, with each match's groups in between them
  // (an unset group as an empty string).
  std::vector<std::string> split(std::string_view subject) const;

 private:
  std::shared_ptr<const detail::CompiledRegex> compiled_;
};

}  // namespace kestrio::base
