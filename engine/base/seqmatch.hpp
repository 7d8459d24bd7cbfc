#pragma once
// The classic "gestalt" sequence matcher (no junk heuristic): it finds the longest
// matching block, then recurses on both sides, and with autojunk it ignores elements of the
// second sequence that are too common when that sequence has 200 elements or more. A plain
// longest-common-subsequence gives other blocks and ratios, and stored similarity thresholds
// were tuned on this one, so it is reproduced exactly.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kestrio::base {

// a[a .. a+size) == b[b .. b+size), positions in elements (code points for texts).
struct MatchingBlock {
  std::size_t a = 0, b = 0, size = 0;
  bool operator==(const MatchingBlock&) const = default;
};

class SequenceMatcher {
 public:
  // Compares two texts code point by code point (invalid UTF-8
  // reads as U+FFFD).
  SequenceMatcher(std::string_view a, std::string_view b, bool autojunk = true);
  // Compares two lists of strings element by element (lines, words).
  SequenceMatcher(const std::vector<std::string>& a, const std::vector<std::string>& b, bool autojunk = true);

  // 2 * matches / (len(a) + len(b)); 1.0 when both are empty.
  double ratio();
  // An upper bound of ratio() from element counts alone.
  double quick_ratio() const;
  // The non-adjacent matching blocks in order, ending with the sentinel {len(a), len(b), 0}.
  const std::vector<MatchingBlock>& get_matching_blocks();

 private:
  void chain_b(bool autojunk);
  MatchingBlock find_longest_match(std::size_t alo, std::size_t ahi, std::size_t blo, std::size_t bhi);

  // Elements are replaced by small integer ids (equal elements, equal ids) so one algorithm
  // serves texts and lists.
  std::vector<std::uint32_t> a_, b_;
  std::size_t ids_ = 0;
  std::vector<std::vector<std::size_t>> b2j_;  // id -> its positions in b; empty for popular ids
  std::vector<std::size_t> j2len_, new_j2len_, touched_, new_touched_;
  std::vector<MatchingBlock> blocks_;
  bool have_blocks_ = false;
};

}  // namespace kestrio::base
