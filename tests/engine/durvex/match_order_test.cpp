#include "durvex/match_order.hpp"

#include <gtest/gtest.h>

namespace kestrio::durvex::matcher {
namespace {

using Strings = std::vector<std::string>;

// An own moment of video v at second t, or a stock candidate s.
Json own(const std::string& v, double t = 0) {
  return {{"source", "my_media"}, {"asset_id", v}, {"clip_start", t}, {"name", v + "@" + std::to_string(int(t))}};
}
Json stock(const std::string& s) { return {{"source", "pexels"}, {"asset_id", s}, {"name", s}}; }
Json film(const std::string& v, double t) {
  return {{"source", "internet_archive"}, {"asset_id", v}, {"film", true}, {"clip_start", t}, {"name", "f" + v}};
}

Strings names_of(const std::vector<Json>& cs) {
  Strings out;
  for (const auto& c : cs) out.push_back(c.at("name"));
  return out;
}

TEST(CheckOrder, KeepsOrderWithoutOwnMoments) {
  EXPECT_TRUE(check_order({}).empty());
  EXPECT_EQ(names_of(check_order({stock("a"), stock("b"), film("x", 1)})), (Strings{"a", "b", "fx"}));
}

TEST(CheckOrder, SpreadsOwnMomentsOverChecks) {
  std::vector<Json> ranked;
  for (const char* v : {"o1", "o2", "o3", "o4", "o5", "o6"}) ranked.push_back(own(v));
  for (const char* s : {"s1", "s2", "s3", "s4", "s5", "s6"}) ranked.push_back(stock(s));
  EXPECT_EQ(names_of(check_order(ranked)),
            (Strings{"o1@0", "o2@0", "o3@0", "s1", "s2", "s3", "o4@0", "o5@0", "o6@0", "s4", "s5", "s6"}));
  // Only own moments left: they follow one another.
  std::vector<Json> only;
  for (const char* v : {"o1", "o2", "o3", "o4", "o5"}) only.push_back(own(v));
  EXPECT_EQ(names_of(check_order(only)), (Strings{"o1@0", "o2@0", "o3@0", "o4@0", "o5@0"}));
}

TEST(CheckOrder, OneMomentPerVideoFirstAndBrainVideosThree) {
  const std::vector<Json> ranked = {own("v", 1), own("v", 2), own("v", 3), own("v", 4), stock("a"), stock("b")};
  EXPECT_EQ(names_of(check_order(ranked)), (Strings{"v@1", "a", "b", "v@2", "v@3", "v@4"}));
  EXPECT_EQ(names_of(check_order(ranked, {}, {}, {"v"})), (Strings{"v@1", "v@2", "v@3", "a", "b", "v@4"}));
  // Tagged library items are no own moments: they keep their places.
  const std::set<std::string> tagged = {"my_media:v@1.0", "my_media:v@2.0", "my_media:v@3.0", "my_media:v@4.0"};
  EXPECT_EQ(names_of(check_order(ranked, tagged)), (Strings{"v@1", "v@2", "v@3", "v@4", "a", "b"}));
}

TEST(CheckOrder, StruckVideosAndFilmsGoLast) {
  const std::vector<Json> ranked = {film("f", 10), own("o", 1), stock("o"), stock("s")};
  EXPECT_EQ(names_of(check_order(ranked, {}, {"f", "o"})), (Strings{"o", "s", "ff", "o@1"}));
}

TEST(CheckOrder, LoadedFootageReachesTheFirstCheck) {
  // Positions 8 and 12 end at 4 and 5.
  std::vector<Json> ranked;
  for (int i = 0; i < 8; ++i) ranked.push_back(stock("s" + std::to_string(i)));
  ranked.push_back(own("L1"));
  for (int i = 8; i < 11; ++i) ranked.push_back(stock("s" + std::to_string(i)));
  ranked.push_back(own("L2"));
  auto got = names_of(check_order(ranked, {}, {}, {}, {"L1", "L2"}));
  EXPECT_EQ(got[4], "L1@0");
  EXPECT_EQ(got[5], "L2@0");
  EXPECT_EQ(got.size(), ranked.size());
  // At 3 and 12: the first keeps its place, the second ends at 5.
  ranked.clear();
  for (int i = 0; i < 3; ++i) ranked.push_back(stock("s" + std::to_string(i)));
  ranked.push_back(own("L1"));
  for (int i = 3; i < 11; ++i) ranked.push_back(stock("s" + std::to_string(i)));
  ranked.push_back(own("L2"));
  got = names_of(check_order(ranked, {}, {}, {}, {"L1", "L2"}));
  EXPECT_EQ(got[3], "L1@0");
  EXPECT_EQ(got[5], "L2@0");
}

TEST(LineCheck, Notes) {
  const std::string person = "Subject: Ada Lovelace (person)";
  EXPECT_EQ(line_check(person, "person"), person);
  EXPECT_TRUE(line_check(person, "person", "", {}, {"a crowd", "a stadium"}).ends_with(" Wrong here: a crowd; a stadium."));
  EXPECT_EQ(line_check(person, "person", "her portrait", {}, {}, true), person + "\nThe planned picture: her portrait.");

  const std::string idea_subject = "Subject: Trade (concept)";
  const std::string harbour =
      line_check(idea_subject, "concept", "cranes", {"harbour cranes dusk", "harbour boats moored", "harbour fog morning"});
  EXPECT_NE(harbour.find("Any real footage of a harbour scene is exact"), std::string::npos) << harbour;
  const std::string apart = line_check(idea_subject, "concept", "cranes", {"red barn", "blue sea", "green hill", "fourth"}, {}, false);
  EXPECT_NE(apart.find("Any real footage of a \"red barn\" or \"blue sea\" or \"green hill\" scene"), std::string::npos);
  EXPECT_EQ(apart.find("The planned picture"), std::string::npos);
  EXPECT_NE(line_check(idea_subject, "generic", "a quiet street").find("footage of a a quiet street scene"), std::string::npos);
  EXPECT_EQ(line_check(idea_subject, "concept"), idea_subject);

  const std::string food =
      line_check("Subject: Pancakes (food)", "food", "pancakes", {"pancake batter", "flipping pancakes"});
  EXPECT_NE(food.find("Any real footage of \"pancake batter\" or \"flipping pancakes\" is exact, even if the finished "
                      "dish isn't in it"),
            std::string::npos)
      << food;
  EXPECT_NE(food.find("(a pour for \"flip it\")"), std::string::npos);
}

TEST(SharedSetting, WordsInTwoOfTheFirstThreeSearches) {
  EXPECT_EQ(shared_setting({"red barn"}), "");
  EXPECT_EQ(shared_setting({}), "");
  const std::string both = shared_setting({"red barn", "red barn"});
  EXPECT_TRUE(both == "red barn" || both == "barn red") << both;
  EXPECT_EQ(shared_setting({"harbour cranes", "harbour boats", "fog", "harbour"}), "harbour");
  EXPECT_EQ(shared_setting({"a", "b", "c", "harbour harbour"}), "");
  EXPECT_EQ(shared_setting({"1920s street", "street lamps"}), "street");
  EXPECT_EQ(shared_setting({"1920s car", "1920s boat"}), "");
}

}  // namespace
}  // namespace kestrio::durvex::matcher
