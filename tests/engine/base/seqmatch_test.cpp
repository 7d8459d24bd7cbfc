#include "base/seqmatch.hpp"

#include <gtest/gtest.h>

#include "base/text.hpp"

namespace kestrio::base {
namespace {

using Blocks = std::vector<MatchingBlock>;

// Expected values are the gestalt matcher's published results (no junk heuristic) on the same input.
TEST(SequenceMatcher, TextsMatchReferenceValues) {
  struct Case {
    const char* a;
    const char* b;
    double ratio;
    double quick;
    Blocks blocks;
  };
  const Case cases[] = {
      {"abcd", "bcde", 0.75, 0.75, {{1, 0, 3}, {4, 4, 0}}},
      {"private Thread currentThread;", "private volatile Thread currentThread;", 0.8656716417910447,
       0.8656716417910447, {{0, 0, 6}, {6, 15, 23}, {29, 38, 0}}},
      // The longest block wins even though "abcd" also matches at the start of b.
      {" abcd", "abcd abcd", 0.7142857142857143, 0.7142857142857143, {{0, 4, 5}, {5, 9, 0}}},
      {"abxcd", "abcd", 0.8888888888888888, 0.8888888888888888, {{0, 0, 2}, {3, 2, 2}, {5, 4, 0}}},
      {"qabxcd", "abycdf", 0.6666666666666666, 0.6666666666666666, {{1, 0, 2}, {4, 3, 2}, {6, 6, 0}}},
      // Positions count code points.
      {"naïve café", "naive cafe", 0.8, 0.8, {{0, 0, 2}, {3, 3, 6}, {10, 10, 0}}},
      {"", "", 1.0, 1.0, {{0, 0, 0}}},
      {"", "abc", 0.0, 0.0, {{0, 3, 0}}},
  };
  for (const Case& c : cases) {
    SequenceMatcher m(c.a, c.b);
    EXPECT_EQ(m.ratio(), c.ratio) << c.a << " | " << c.b;
    EXPECT_EQ(m.quick_ratio(), c.quick) << c.a << " | " << c.b;
    EXPECT_EQ(m.get_matching_blocks(), c.blocks) << c.a << " | " << c.b;
  }
}

TEST(SequenceMatcher, ListsOfStrings) {
  SequenceMatcher m(std::vector<std::string>{"one", "two", "three"},
                    std::vector<std::string>{"zero", "one", "three", "four"});
  EXPECT_EQ(m.ratio(), 0.5714285714285714);
  EXPECT_EQ(m.get_matching_blocks(), (Blocks{{0, 1, 1}, {2, 2, 1}, {3, 4, 0}}));
}

std::string repeated(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// b: 300 characters, a blank at every 4th position and otherwise U+4E00 + (i * 37) % 211; a likewise
// over 280 with 5 added to the code in the first 10 of every 50 positions.
std::string cjk_text(int n, bool shifted) {
  std::u32string out;
  for (int i = 0; i < n; ++i) {
    if (i % 4 == 3) {
      out += U' ';
    } else {
      out += static_cast<char32_t>(0x4E00 + (i * 37 + (shifted && i % 50 < 10 ? 5 : 0)) % 211);
    }
  }
  return encode_utf8(out);
}

TEST(SequenceMatcher, AutojunkDropsPopularElementsOfLongSequences) {
  // Every element of b is popular, so nothing can start a match.
  const std::string a = repeated("a", 10) + repeated("b", 200), b = repeated("b", 200) + repeated("a", 10);
  SequenceMatcher with(a, b);
  EXPECT_EQ(with.ratio(), 0.0);
  EXPECT_EQ(with.quick_ratio(), 1.0);
  EXPECT_EQ(with.get_matching_blocks(), (Blocks{{210, 210, 0}}));
  SequenceMatcher without(a, b, false);
  EXPECT_EQ(without.ratio(), 0.9523809523809523);
  EXPECT_EQ(without.get_matching_blocks(), (Blocks{{10, 0, 200}, {210, 210, 0}}));

  // Only the space is popular: matches cannot start on it but do extend over it (the block at
  // 59 starts on a space).
  const std::string x = cjk_text(280, true), y = cjk_text(300, false);
  SequenceMatcher m(x, y);
  EXPECT_EQ(m.ratio(), 0.7689655172413793);
  EXPECT_EQ(m.quick_ratio(), 0.8241379310344827);
  EXPECT_EQ(m.get_matching_blocks(), (Blocks{{10, 10, 40},
                                             {59, 59, 41},
                                             {110, 110, 40},
                                             {159, 159, 41},
                                             {210, 210, 40},
                                             {259, 259, 21},
                                             {280, 300, 0}}));
  SequenceMatcher plain(x, y, false);
  EXPECT_EQ(plain.ratio(), 0.8103448275862069);
  EXPECT_EQ(plain.get_matching_blocks().size(), 19u);
}

TEST(SequenceMatcher, AutojunkAppliesToLists) {
  // la: "line (i % 7)" for 230 lines; lb: "line ((i * 3) % 7)" for 240 lines.
  std::vector<std::string> la, lb;
  for (int i = 0; i < 230; ++i) la.push_back("line " + std::to_string(i % 7));
  for (int i = 0; i < 240; ++i) lb.push_back("line " + std::to_string((i * 3) % 7));
  EXPECT_EQ(SequenceMatcher(la, lb).ratio(), 0.00425531914893617);
  SequenceMatcher plain(la, lb, false);
  EXPECT_EQ(plain.ratio(), 0.2127659574468085);
  const Blocks& blocks = plain.get_matching_blocks();
  ASSERT_EQ(blocks.size(), 51u);
  EXPECT_EQ(Blocks(blocks.begin(), blocks.begin() + 4), (Blocks{{0, 0, 1}, {1, 5, 1}, {2, 10, 1}, {3, 15, 1}}));
}

}  // namespace
}  // namespace kestrio::base
