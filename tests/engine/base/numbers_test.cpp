#include "base/numbers.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <stdexcept>

namespace kestrio::base {
namespace {

// Expected values follow the linear method; [1, 2, 3, 4, 7, 10] at 50 is 3.5. The 33rd percentile
// case tells the stored rule (interpolated from the upper neighbour once the weight reaches 0.5) from the textbook a + (b - a) * t, which gives
// 3.2779999999999996 there.
TEST(Numbers, LinearPercentile) {
  struct Case {
    std::vector<double> values;
    double q;
    double expected;
  };
  const Case cases[] = {
      {{10, 7, 4, 3, 2, 1}, 50, 3.5},
      {{1, 2, 3, 4, 5}, 90, 4.6},
      {{3.3, 1.1, 2.2, 4.4, 5.5, 6.6, 7.7}, 33, 3.278},
      {{0.1, 0.2, 0.3}, 95, 0.29},
      {{1.5, 2.25, 3.125, 10.0}, 75, 4.84375},
      {{12.5, 3.0, 7.25, 100.0, 0.5}, 99, 96.5},
      {{5}, 37, 5.0},
      {{1, 2}, 0, 1.0},
      {{1, 2}, 100, 2.0},
      {{0.0, 1.0}, 70, 0.7},
  };
  for (const Case& c : cases) EXPECT_EQ(percentile(c.values, c.q), c.expected) << c.q;
  EXPECT_TRUE(std::isnan(percentile({1, NAN, 3}, 50)));
  EXPECT_THROW(percentile({}, 50), std::invalid_argument);
  EXPECT_THROW(percentile({1}, 100.5), std::invalid_argument);
  EXPECT_THROW(percentile({1}, -1), std::invalid_argument);
  EXPECT_THROW(percentile({1}, NAN), std::invalid_argument);
}

TEST(Numbers, Median) {
  EXPECT_EQ(median({3, 1, 2}), 2.0);
  EXPECT_EQ(median({1, 3, 2, 4}), 2.5);
  EXPECT_EQ(median({0.1, 0.2}), 0.15000000000000002);  // (a + b) / 2
  EXPECT_EQ(median({-5}), -5.0);
  EXPECT_TRUE(std::isnan(median({NAN, 1})));
  EXPECT_THROW(median({}), std::invalid_argument);
}

TEST(WholeNumberText, ReadsSignedDigitsWithinSixtyFourBits) {
  const std::vector<std::pair<std::string, std::optional<std::int64_t>>> cases = {
      {"1080", 1080},
      {" +30 \n", 30},
      {"-7", -7},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"", std::nullopt},
      {"-", std::nullopt},
      {"12abc", std::nullopt},
      {"1.0", std::nullopt},
      {"1_000", std::nullopt},
      {"0x10", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(whole_number_text(text), want) << "'" << text << "'";
}

TEST(WholeNumberText, UnderscoresOnlyBetweenDigitsWhenAllowed) {
  const std::vector<std::pair<std::string, std::optional<std::int64_t>>> cases = {
      {"1_000", 1000}, {"-2_5", -25}, {"_1", std::nullopt}, {"1_", std::nullopt}, {"1__0", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(whole_number_text(text, true), want) << "'" << text << "'";
}

}  // namespace
}  // namespace kestrio::base
