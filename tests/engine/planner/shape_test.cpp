#include "planner/shape.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace kestrio::planner::shape {
namespace {

const Json EXAMPLE = {{"hook_s", 24},
                      {"turn_every_s", 96},
                      {"ending_s", 40},
                      {"curve", {0.7, 0.75, 0.9, 1.0, 1.05, 1.1, 1.0, 1.15, 1.2, 1.3}},
                      {"pattern", "A countdown of items, each ending on a catch, then a verdict."},
                      {"parts", {"hook", "section (item 5)", "turn (the catch)", "ending (the verdict)"}}};

Json curve(std::vector<double> c) { return Json{{"curve", c}}; }

TEST(Shape, PaceFactorReadsTheTenthClampedToTheBuildsBounds) {
  struct Case {
    double frac, want;
  };
  for (const Case c : {Case{0, 0.7}, {0.05, 0.7}, {0.1, 0.75}, {0.5, 1.1}, {0.7, 1.15}, {0.95, 1.3}, {1.0, 1.3},
                       {1.5, 1.3}, {-0.15, 0.7}}) {
    EXPECT_DOUBLE_EQ(pace_factor(EXAMPLE, c.frac), c.want) << c.frac;
  }
  EXPECT_EQ(pace_factor(nullptr, 0.3), 1.0);
  EXPECT_EQ(pace_factor(Json::object(), 0.3), 1.0);
  EXPECT_EQ(pace_factor(curve(std::vector<double>(9, 1.4)), 0.3), 1.0);
  EXPECT_EQ(pace_factor(curve(std::vector<double>(11, 1.4)), 0.3), 1.0);
  EXPECT_EQ(pace_factor(curve({2.0, 0.5, 1, 1, 1, 1, 1, 1, 1, 1}), 0), 1.6);
  EXPECT_EQ(pace_factor(curve({2.0, 0.5, 1, 1, 1, 1, 1, 1, 1, 1}), 0.1), 0.6);
}

TEST(Shape, TextsFollowTheWorkedExample) {
  EXPECT_EQ(describe(EXAMPLE), "hook 24 s; a new section about every 1.6 min; ending 40 s; cuts fastest early, slowest late");
  EXPECT_EQ(as_notes(EXAMPLE, 150),
            "Shape of this channel's videos (scale to this video's length): the hook runs about 24 s (about 60 words) "
            "before the first section; a new section or turn about every 1.6 min (about 240 words); the ending runs "
            "about 40 s (about 100 words); how its videos are built: A countdown of items, each ending on a catch, then "
            "a verdict.; parts of its best video, in order: hook \u2192 section (item 5) \u2192 turn (the catch) \u2192 "
            "ending (the verdict).");
  EXPECT_EQ(as_notes(Json{{"turn_every_s", 30}}, 0),
            "Shape of this channel's videos (scale to this video's length): a new section or turn about every 30 s.");
  EXPECT_EQ(as_notes(Json{{"hook_s", 31}}, 150).find("(about 78 words)") != std::string::npos, true) << "77.5 to even";
  EXPECT_EQ(as_notes(Json::object(), 150), "");
  EXPECT_EQ(describe(nullptr), "");
  EXPECT_EQ(describe(Json{{"hook_s", 0}}), "");
  EXPECT_EQ(describe(curve(std::vector<double>(10, 1.0))), "cuts at an even pace throughout");
  EXPECT_EQ(describe(curve({1.2, 0.9, 1, 1, 1, 1, 1, 1, 1, 1})), "cuts at an even pace throughout");
  EXPECT_EQ(describe(curve({1.3, 1.0, 1, 1, 1, 1, 1, 1, 1, 1})), "cuts fastest early, slowest early");
  for (const auto& [s, text] : std::vector<std::pair<double, std::string>>{
           {24.5, "24 s"}, {25.5, "26 s"}, {89.5, "90 s"}, {90, "1.5 min"}, {100, "1.7 min"}, {125, "2.1 min"}, {600, "10.0 min"}}) {
    EXPECT_EQ(mins(s), text) << s;
  }
}

}  // namespace
}  // namespace kestrio::planner::shape
