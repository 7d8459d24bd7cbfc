#include "base/url.hpp"

#include <gtest/gtest.h>

namespace kestrio::base {
namespace {

TEST(Url, PercentDecodeAndEncode) {
  struct Case {
    std::string in;
    bool plus;
    std::string out;
  };
  const Case cases[] = {
      {"a%20b", false, "a b"},       {"a+b", true, "a b"},          {"a+b", false, "a+b"},
      {"%zz%4", false, "%zz%4"},     {"%C3%A9", false, "\xC3\xA9"}, {"%FF", false, "\xEF\xBF\xBD"},
      {"caf%C3", false, "caf\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) EXPECT_EQ(percent_decode(c.in, c.plus), c.out) << c.in;
  EXPECT_EQ(percent_encode("a b/é~"), "a%20b%2F%C3%A9~");
  EXPECT_EQ(percent_encode("a b/c", "/"), "a%20b/c");
}

TEST(Url, ParseQueryDropsEmptyValuesAndKeepsLastOfRepeats) {
  const auto q = parse_query("a=1&a=2&b=&c&d=x+y%21&=v&e=%3D");
  const std::map<std::string, std::string> want = {{"", "v"}, {"a", "2"}, {"d", "x y!"}, {"e", "="}};
  EXPECT_EQ(q, want);
  EXPECT_TRUE(parse_query("").empty());
}

}  // namespace
}  // namespace kestrio::base
