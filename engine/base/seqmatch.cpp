#include "base/seqmatch.hpp"

#include <algorithm>
#include <tuple>
#include <unordered_map>

#include "base/text.hpp"

namespace kestrio::base {
namespace {

template <typename Seq, typename Key>
void assign_ids(const Seq& a, const Seq& b, std::vector<std::uint32_t>& ida, std::vector<std::uint32_t>& idb,
                std::size_t& count) {
  std::unordered_map<Key, std::uint32_t> ids;
  const auto id_of = [&](const Key& k) {
    auto [it, inserted] = ids.try_emplace(k, static_cast<std::uint32_t>(ids.size()));
    return it->second;
  };
  // b first, so the ids that index b2j are the low ones.
  idb.reserve(b.size());
  for (const auto& e : b) idb.push_back(id_of(Key(e)));
  ida.reserve(a.size());
  for (const auto& e : a) ida.push_back(id_of(Key(e)));
  count = ids.size();
}

double calculate_ratio(std::size_t matches, std::size_t length) {
  return length ? 2.0 * static_cast<double>(matches) / static_cast<double>(length) : 1.0;
}

}  // namespace

SequenceMatcher::SequenceMatcher(std::string_view a, std::string_view b, bool autojunk) {
  assign_ids<std::u32string, char32_t>(decode_utf8(a), decode_utf8(b), a_, b_, ids_);
  chain_b(autojunk);
}

SequenceMatcher::SequenceMatcher(const std::vector<std::string>& a, const std::vector<std::string>& b,
                                 bool autojunk) {
  assign_ids<std::vector<std::string>, std::string>(a, b, a_, b_, ids_);
  chain_b(autojunk);
}

void SequenceMatcher::chain_b(bool autojunk) {
  b2j_.assign(ids_, {});
  for (std::size_t j = 0; j < b_.size(); ++j) b2j_[b_[j]].push_back(j);
  // Popular elements (more than 1% of a long b) are dropped from the index, so no match starts
  // on them, but they are not junk: a match found elsewhere may still extend over them.
  const std::size_t n = b_.size();
  if (autojunk && n >= 200) {
    const std::size_t ntest = n / 100 + 1;
    for (auto& positions : b2j_) {
      if (positions.size() > ntest) positions.clear();
    }
  }
  j2len_.assign(n + 1, 0);
  new_j2len_.assign(n + 1, 0);
}

MatchingBlock SequenceMatcher::find_longest_match(std::size_t alo, std::size_t ahi, std::size_t blo,
                                                  std::size_t bhi) {
  std::size_t besti = alo, bestj = blo, bestsize = 0;
  // j2len_[j + 1] holds the length of the match ending at a[i - 1] and b[j] (zero elsewhere).
  for (std::size_t i = alo; i < ahi; ++i) {
    for (std::size_t j : b2j_[a_[i]]) {
      if (j < blo) continue;
      if (j >= bhi) break;
      const std::size_t k = j2len_[j] + 1;
      new_j2len_[j + 1] = k;
      new_touched_.push_back(j + 1);
      if (k > bestsize) {
        besti = i + 1 - k;
        bestj = j + 1 - k;
        bestsize = k;
      }
    }
    for (std::size_t t : touched_) j2len_[t] = 0;
    touched_.clear();
    std::swap(j2len_, new_j2len_);
    std::swap(touched_, new_touched_);
  }
  for (std::size_t t : touched_) j2len_[t] = 0;
  touched_.clear();

  // Extend over equal elements the index left out (popular ones); with no junk function there
  // is no junk to extend over afterwards.
  while (besti > alo && bestj > blo && a_[besti - 1] == b_[bestj - 1]) {
    --besti;
    --bestj;
    ++bestsize;
  }
  while (besti + bestsize < ahi && bestj + bestsize < bhi && a_[besti + bestsize] == b_[bestj + bestsize]) {
    ++bestsize;
  }
  return {besti, bestj, bestsize};
}

const std::vector<MatchingBlock>& SequenceMatcher::get_matching_blocks() {
  if (have_blocks_) return blocks_;
  const std::size_t la = a_.size(), lb = b_.size();
  struct Range {
    std::size_t alo, ahi, blo, bhi;
  };
  std::vector<Range> queue{{0, la, 0, lb}};
  std::vector<MatchingBlock> found;
  while (!queue.empty()) {
    const Range r = queue.back();
    queue.pop_back();
    const MatchingBlock m = find_longest_match(r.alo, r.ahi, r.blo, r.bhi);
    if (m.size) {
      found.push_back(m);
      if (r.alo < m.a && r.blo < m.b) queue.push_back({r.alo, m.a, r.blo, m.b});
      if (m.a + m.size < r.ahi && m.b + m.size < r.bhi) queue.push_back({m.a + m.size, r.ahi, m.b + m.size, r.bhi});
    }
  }
  std::sort(found.begin(), found.end(), [](const MatchingBlock& x, const MatchingBlock& y) {
    return std::tie(x.a, x.b, x.size) < std::tie(y.a, y.b, y.size);
  });
  // Join blocks that touch.
  MatchingBlock cur;
  for (const MatchingBlock& m : found) {
    if (cur.a + cur.size == m.a && cur.b + cur.size == m.b) {
      cur.size += m.size;
    } else {
      if (cur.size) blocks_.push_back(cur);
      cur = m;
    }
  }
  if (cur.size) blocks_.push_back(cur);
  blocks_.push_back({la, lb, 0});
  have_blocks_ = true;
  return blocks_;
}

double SequenceMatcher::ratio() {
  std::size_t matches = 0;
  for (const MatchingBlock& m : get_matching_blocks()) matches += m.size;
  return calculate_ratio(matches, a_.size() + b_.size());
}

double SequenceMatcher::quick_ratio() const {
  // How many elements of a could pair with an element of b, counting multiplicity.
  std::vector<std::size_t> avail(ids_, 0);
  for (std::uint32_t e : b_) ++avail[e];
  std::size_t matches = 0;
  for (std::uint32_t e : a_) {
    if (avail[e] > 0) {
      --avail[e];
      ++matches;
    }
  }
  return calculate_ratio(matches, a_.size() + b_.size());
}

}  // namespace kestrio::base
