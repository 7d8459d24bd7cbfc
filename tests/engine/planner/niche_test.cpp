#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

#include "base/errors.hpp"
#include "base/json_text.hpp"
#include "planner/niche_pace.hpp"
#include "planner/niche_styles.hpp"
#include "support/temp_dir.hpp"

namespace kestrio::planner {
namespace {

using niche_pace::Pace;

// A small data folder where "Crime" is a piece of an earlier guide's name and a later guide's
// whole name, and "Space" is listed in two groups.
class Niches : public ::testing::Test {
 protected:
  testing::TempDir tmp_;
  void SetUp() override {
    tmp_.write("niche_styles.json",
               R"({"True & Crime": "t", "Science & Space": "s", "Crime": "c", "History": "h"})");
    pace(R"({"groups": {"slow": {"niches": ["History", "Science & Space"], "target": 6, "max": 9, "hold": 14},
                        "fast": {"niches": ["Science & Space", "Crime"], "target": 3, "max": null},
                        "empty": {}},
             "source_pages": {"History": 0.5, "default": 0.25},
             "maps": ["History"]})");
  }
  void TearDown() override {
    niche_styles::detail::set_data_folder({});
    niche_pace::detail::forget();
  }
  void pace(const std::string& text) {
    tmp_.write("niche_pace.json", text);
    niche_styles::detail::set_data_folder(tmp_.path());
    niche_pace::detail::forget();
  }
};

TEST_F(Niches, LabelsBecomeGuideNamesByKey) {
  EXPECT_EQ(niche_styles::key("  TRUE-CRIME!! "), "true crime");
  EXPECT_EQ(niche_styles::key("Café 2"), "caf 2") << "letters outside a-z are separators";
  struct Case {
    const char* label;
    std::optional<std::string> match, resolve;
  };
  const Case cases[] = {
      {"", std::nullopt, std::nullopt},
      {"?!", std::nullopt, std::nullopt},
      {"space", "Science & Space", "Science & Space"},
      {"SCIENCE/space", "Science & Space", "Science & Space"},  // the same key as the whole name
      {"science & space", "Science & Space", "Science & Space"},
      {"space science", std::nullopt, std::nullopt},
      {"crime", "True & Crime", "Crime"},  // a piece of an earlier name; the whole of a later one
      {"history.", "History", "History"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(niche_styles::match(c.label), c.match) << c.label;
    EXPECT_EQ(niche_styles::resolve(c.label), c.resolve) << c.label;
  }
}

TEST_F(Niches, PacesComeFromTheFirstGroupAndAChannelsOwnSeconds) {
  EXPECT_EQ(niche_pace::for_niche("history"), (Pace{6, 9, 14, "slow"})) << "resolved before the lookup";
  EXPECT_EQ(niche_pace::for_niche("space"), (Pace{6, 9, 14, "slow"})) << "the first group in file order";
  EXPECT_EQ(niche_pace::for_niche("crime"), (Pace{3, niche_pace::STANDARD_MAX, 0, "fast"})) << "null max: standard";
  for (const std::string& none : {std::string(""), std::string("knitting")}) {
    EXPECT_EQ(niche_pace::for_niche(none), (Pace{0, 7, 0, ""})) << none;
    EXPECT_EQ(niche_pace::for_niche(none).describe(), "shots up to 7 s");
  }
  struct Case {
    std::string niche;
    double own;
    Pace want;
  };
  const Case cases[] = {
      {"knitting", 4, {4, 5.2, 4, "channel"}},
      {"knitting", 2, {2, 3, 2, "channel"}},
      {"knitting", 1, {2, 3, 2, "channel"}},
      {"knitting", 5, {5, 6.5, 5, "channel"}},
      {"knitting", 120, {60, 78, 60, "channel"}},
      {"knitting", -3, {2, 3, 2, "channel"}},
      {"history", 10, {10, 13, 14, "slow"}},  // the group's longer hold stays
      {"history", 20, {20, 26, 20, "slow"}},
  };
  for (const Case& c : cases) EXPECT_EQ(niche_pace::for_niche(c.niche, c.own), c.want) << c.niche << " " << c.own;
  EXPECT_EQ(niche_pace::for_niche("history", 0.0), niche_pace::for_niche("history"));

  EXPECT_EQ((Pace{6, 9, 14, "slow"}).describe(), "about 6 s a shot, up to 9 s (14 s on maps and documents)");
  EXPECT_EQ((Pace{4, 5.2, 4, "channel"}).describe(), "about 4 s a shot, up to 5.2 s");
}

TEST_F(Niches, ResearchSharesAndMapsFollowTheFileOrItsDefaults) {
  EXPECT_EQ(niche_pace::source_share("History"), 0.5);
  EXPECT_EQ(niche_pace::source_share("knitting"), 0.25);
  EXPECT_TRUE(niche_pace::wants_maps("HISTORY"));
  EXPECT_FALSE(niche_pace::wants_maps("space"));
  pace(R"({"groups": {}})");
  EXPECT_DOUBLE_EQ(niche_pace::source_share("History"), 1.0 / 3.0);
  EXPECT_FALSE(niche_pace::wants_maps("History"));
  pace(R"({"maps": []})");
  EXPECT_THROW(niche_pace::for_niche("History"), base::KeyError);
}

TEST(ShippedNiches, EveryPacedNicheIsAGuide) {
  const auto& guides = niche_styles::guides();
  for (const auto& [group, v] : niche_pace::groups().items()) {
    for (const auto& n : v["niches"]) EXPECT_TRUE(guides.contains(n.get<std::string>())) << group << ": " << n;
  }
  for (const auto& n : niche_pace::data()["maps"]) EXPECT_TRUE(guides.contains(n.get<std::string>())) << n;
}

}  // namespace
}  // namespace kestrio::planner
