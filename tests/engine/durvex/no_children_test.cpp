#include "durvex/no_children.hpp"

#include <gtest/gtest.h>

namespace kestrio::durvex::no_children {
namespace {

struct TextCase {
  const char* text;
  bool want;
};

TEST(NoChildren, MentionsChildrenButNotThingsMadeForThem) {
  const TextCase cases[] = {
      {"kid gloves", false},      {"baby monitor", false},     {"Baby Boomers", false},
      {"baby shower", false},     {"baby grand piano", false}, {"childhood memories", false},
      {"babysitter", false},      {"kidney", false},           {"", false},
      {"little_girl", true},      {"Kindergarten", true},      {"kindergarten teacher", true},
      {"Niños jugando", true},    {"Kinder spielen", true},    {"a baby's bottle", true},
      {"Pediatric patient", true}, {"teen", true},
  };
  for (const auto& c : cases) EXPECT_EQ(mentions(c.text), c.want) << c.text;
}

TEST(NoChildren, ReadsTheCheckersReasons) {
  const TextCase out[] = {
      {"CHILD-BAD: a sick child with a rash", true},
      {"a stamp for a child vaccination campaign", true},
      {"CHILD-CALM: a child crying in a hospital", true},
      {"CHILD-CALM: kids playing near a fire", true},
      {"the age can't be told", true},
      {"Unclear age of the person", true},
      {"could be a minor", true},
      {"may be a teenager", true},
      {"Shows a child on a swing", true},
      {"shows a child (no children in videos)", true},
      {"Child-Calm kids at a playground; CHILD-BAD too", true},
      {"no children visible", false},
      {"CHILD-CALM: kids playing in a park", false},
      {"child calm: a family dinner", false},
      {"without any kids", false},
      {"zero visible minors", false},
      {"a kid, not a child", false},
      {"A man repairing a car", false},
      {"", false},
  };
  for (const auto& c : out) EXPECT_EQ(in_verdict(c.text), c.want) << c.text;
  EXPECT_TRUE(calm("CHILD-CALM: kids playing in a park"));
  EXPECT_TRUE(calm("child calm: a family dinner"));
  EXPECT_FALSE(calm("CHILD-CALM: kids playing near a fire"));
}

TEST(NoChildren, KidLines) {
  const TextCase cases[] = {
      {"Kids learn to read at school", true},        {"Families gather for dinner", true},
      {"A father teaches his son to fish", true},    {"The playground was empty", true},
      {"Measles spread fast among children", false}, {"Children who are sick", false},
      {"Schools closed during the pandemic", false}, {"Most families are poor", false},
      {"A child was killed in the crash", false},    {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(kid_line(c.text), c.want) << c.text;
}

TEST(NoChildren, TitlesAndBlocking) {
  EXPECT_FALSE(ok_title("kids playing soccer"));
  EXPECT_TRUE(ok_title("kids playing soccer", "Kids love soccer"));
  EXPECT_FALSE(ok_title("sick child in bed", "Kids love soccer"));
  EXPECT_TRUE(ok_title("a car engine", "A child was killed in the crash"));

  const std::string calm_reason = "CHILD-CALM: kids playing in a park";
  EXPECT_FALSE(blocked("kids playing", calm_reason, "Kids love playing outside"));
  EXPECT_TRUE(blocked("kids playing", calm_reason, "The economy grew"));
  EXPECT_TRUE(blocked("a sunny lawn", calm_reason, "The economy grew"));
  EXPECT_TRUE(has_kid("kids playing", calm_reason));
  EXPECT_TRUE(has_kid("a sunny lawn", calm_reason));
  EXPECT_FALSE(has_kid("a sunny lawn", "A quiet lawn"));
}

}  // namespace
}  // namespace kestrio::durvex::no_children
