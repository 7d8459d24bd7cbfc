#include "durvex/align.hpp"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "base/errors.hpp"
#include "base/text.hpp"

namespace kestrio::durvex::align {
namespace {

using Timed = std::tuple<std::string, double, double>;

std::vector<Json> heard(const std::vector<Timed>& words) {
  std::vector<Json> out;
  for (const auto& [w, s, e] : words) out.push_back(Json{{"w", w}, {"s", s}, {"e", e}, {"p", 0.9}});
  return out;
}

std::vector<Timed> timed(const std::vector<render::Word>& words) {
  std::vector<Timed> out;
  for (const auto& w : words) out.emplace_back(w.w, w.s, w.e);
  return out;
}

TEST(CaptionAlign, NormalForms) {
  EXPECT_EQ(norm("Rocket,"), "rocket");
  EXPECT_EQ(norm(" rocket"), "rocket");
  EXPECT_EQ(norm("sixty-nine"), "sixtynine");
  EXPECT_EQ(norm("don\u2019t"), "dont");
  EXPECT_EQ(norm("1969"), "1969");
  EXPECT_EQ(norm("\u00bd_X\u00b2"), "\u00bd_x\u00b2");
  EXPECT_EQ(norm("\u2014"), "");
}

TEST(CaptionAlign, WorkedLines) {
  struct Case {
    std::string script;
    std::vector<Timed> heard;
    double start;
    std::optional<double> end;
    std::vector<Timed> expected;
  } cases[] = {
      {"Saturn five launched", {{"Saturn", 1.0, 1.4}, {"V", 1.45, 1.6}, {"launched", 1.7, 2.2}}, 0, std::nullopt,
       {{"Saturn", 1.0, 1.4}, {"five", 1.45, 1.6}, {"launched", 1.7, 2.2}}},
      {"in nineteen sixty-nine", {{"in", 0.0, 0.1}, {"1969", 0.15, 0.9}}, 0, std::nullopt,
       {{"in", 0.0, 0.1}, {"nineteen", 0.15, 0.503}, {"sixty-nine", 0.503, 0.9}}},
      {"the big red rocket", {{"the", 1.0, 1.2}, {"rocket", 1.22, 1.6}}, 1.0, 2.0,
       {{"the", 1.0, 1.2}, {"big", 1.0, 1.11}, {"red", 1.11, 1.22}, {"rocket", 1.22, 1.6}}},
      {"go now", {{"go", 0.0, 0.3}}, 0, std::nullopt, {{"go", 0.0, 0.3}, {"now", 0.15, 0.3}}},
      {"it ends here", {{"it", 0.0, 0.2}, {"ends", 0.3, 0.6}, {"here", 1.1, 1.5}}, 0, 1.0,
       {{"it", 0.0, 0.2}, {"ends", 0.3, 0.6}, {"here", 1.0, 1.04}}},
      {"a b", {{"a", 1.0, 1.5}, {"b", 0.8, 1.2}}, 0, 2.0, {{"a", 1.0, 1.5}, {"b", 1.0, 1.2}}},
      {"Rocket, up", {{"um", 0.1, 0.3}, {" rocket", 0.5, 0.9}, {"up", 1.0, 1.2}}, 0, std::nullopt,
       {{"Rocket,", 0.5, 0.9}, {"up", 1.0, 1.2}}},
      {"no no no", {{"no", 0.0, 0.3}, {"no", 0.4, 0.7}}, 0, 1.0, {{"no", 0.0, 0.3}, {"no", 0.4, 0.7}, {"no", 0.7, 1.0}}},
      {"", {{"no", 0.0, 0.3}}, 0, 1.0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    EXPECT_EQ(timed(align(base::split_whitespace(c.script), heard(c.heard), c.start, c.end)), c.expected);
  }
}

TEST(CaptionAlign, NothingHeardSharesTheSpanByLetters) {
  const auto words = align({"A", "rocket", "flew", "far"}, {}, 10);
  ASSERT_EQ(words.size(), 4u);
  EXPECT_DOUBLE_EQ(words[0].s, 10);
  EXPECT_NEAR(words[0].e, 10.213333333, 1e-9);
  EXPECT_NEAR(words[1].e, 10.853333333, 1e-9);
  EXPECT_NEAR(words[2].e, 11.28, 1e-9);
  EXPECT_NEAR(words[3].e, 11.6, 1e-9);
  EXPECT_THROW(align({"a"}, {Json{{"w", "a"}, {"s", 0.0}}}, 0, 1.0), base::KeyError);
}

}  // namespace
}  // namespace kestrio::durvex::align
