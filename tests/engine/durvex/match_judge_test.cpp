// The years an era names, own-footage shot reasons and the racing kind a video learns.
#include "durvex/fence_era.hpp"
#include "engine/durvex/match_fixture.hpp"

namespace kestrio::durvex::matcher {
namespace {

TEST(EraRange, ReadsYearsDecadesCenturiesWarsAndThePresent) {
  using R = std::optional<std::pair<int, int>>;
  const std::vector<std::pair<std::string, R>> cases = {
      {"1967", std::make_pair(1967, 1967)},
      {"the 1960s", std::make_pair(1960, 1969)},
      {"334 BC", std::make_pair(-334, -334)},
      {"19th century", std::make_pair(1801, 1900)},
      {"World War II", std::make_pair(1939, 1945)},
      {"world war i trenches", std::make_pair(1914, 1918)},
      {"present day", std::make_pair(2005, 2100)},
      {"from 1955 to 1962, the 1940s", std::make_pair(1955, 1962)},
      {"1920s and 1930s", std::make_pair(1920, 1929)},
      {"1920mm lens", std::nullopt},
      {"1920x1080", std::nullopt},
      {"", std::nullopt},
      {"a quiet street", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(fence::era_range(text), want) << text;
}

class ShotReasons : public MatcherTest {
 protected:
  static Json shot(const Json& tags, const std::string& kind = "video") {
    Json c = {{"source", "my_media"}, {"asset_id", "m1"}, {"kind", kind}, {"clip_start", 30}};
    if (!tags.is_null()) c["shot"] = tags;
    return c;
  }
};

TEST_F(ShotReasons, RefuseOldEditsOtherRacingAndFarEras) {
  auto m = matcher(Json::array());
  m->video_racing = "nascar/stock car";
  BeatQueries sixties;
  sixties.shot = "broll";
  sixties.era = "1960s";
  struct Case {
    const char* name;
    Json c;
    std::optional<BeatQueries> d;
    std::string line, want;
  };
  const std::vector<Case> cases = {
      {"a still always plays", shot(Json{{"watermark", true}}, "image"), std::nullopt, "", ""},
      {"a stock clip without tags", Json{{"source", "pexels"}, {"asset_id", "x"}, {"kind", "video"}}, std::nullopt, "", ""},
      {"text wins over the watermark", shot(Json{{"editor_text", true}, {"watermark", true}}), std::nullopt, "", "text from an old edit"},
      {"usable missing is fine", shot(Json{{"racing", "none"}, {"people", "none"}}), std::nullopt, "", ""},
      {"other racing", shot(Json{{"racing", "drag racing"}}), std::nullopt, "The cars lined up.", "drag racing, in a video about nascar/stock car"},
      {"the line names it", shot(Json{{"racing", "drag racing"}}), std::nullopt, "Down the drag strip they went.", ""},
      {"street cars pass", shot(Json{{"racing", "street car"}}), std::nullopt, "", ""},
      {"1970s under the 1960s", shot(Json{{"era", "1970s"}, {"people", "crowd"}}), sixties, "", ""},
      {"1940s-50s under the 1960s", shot(Json{{"era", "1940s-50s"}, {"people", "crowd"}}), sixties, "", ""},
      {"1980s under the 1960s", shot(Json{{"era", "1980s"}, {"people", "crowd"}}), sixties, "", "footage from the 1980s, not the 1960s-69s"},
      {"no era anywhere", shot(Json{{"era", "2010s-now"}, {"people", "crowd"}}), std::nullopt, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(m->shot_reason(c.c, c.d, c.line), c.want);
  }

  m->video_era = std::make_pair(1960, 1969);
  EXPECT_EQ(m->shot_reason(shot(Json{{"era", "1990s"}}), std::nullopt, ""), "") << "a timeless close-up";
  EXPECT_EQ(m->shot_reason(shot(Json{{"era", "2010s-now"}}), std::nullopt, ""),
            "footage from the 2010s-now, not the 1960s-69s");
}

TEST_F(ShotReasons, RacingAndEraAreLearnedFromApprovedShotsAndLines) {
  const auto tagged = [](const std::string& racing, const std::string& era = "", const std::string& verdict = "right") {
    return Json{{"source", "my_media"}, {"asset_id", "a"}, {"kind", "video"},
                {"shot", {{"racing", racing}, {"era", era}, {"people", "crowd"}}}, {"check", {{"verdict", verdict}}}};
  };
  const auto picks_of = [](const std::vector<std::pair<Json, std::string>>& shots) {
    std::vector<Pick> out;
    for (const auto& [c, line] : shots) {
      Pick p;
      p.candidate = c;
      p.text = line;
      out.push_back(p);
    }
    return out;
  };
  struct Case {
    const char* name;
    std::vector<std::pair<Json, std::string>> shots;
    std::string want;
  };
  std::vector<std::pair<Json, std::string>> six_two, four, seven_four, streets, lines, f1_words, f1_plain;
  for (int i = 0; i < 6; ++i) six_two.push_back({tagged("nascar/stock car"), "x"});
  for (int i = 0; i < 2; ++i) six_two.push_back({tagged("drag racing"), "x"});
  for (int i = 0; i < 4; ++i) four.push_back({tagged("nascar/stock car"), "x"});
  for (int i = 0; i < 7; ++i) seven_four.push_back({tagged("nascar/stock car"), "x"});
  for (int i = 0; i < 4; ++i) seven_four.push_back({tagged("drag racing"), "x"});
  for (int i = 0; i < 20; ++i) streets.push_back({tagged("street car"), "x"});
  for (int i = 0; i < 5; ++i) streets.push_back({tagged("formula 1"), "x"});
  for (int i = 0; i < 3; ++i) lines.push_back({Json(nullptr), "Top fuel dragsters at the strip."});
  lines.push_back({Json(nullptr), "Then came NASCAR."});
  for (int i = 0; i < 3; ++i) f1_plain.push_back({Json(nullptr), "Formula one in " + std::to_string(i) + "."});
  f1_words = f1_plain;
  f1_words.push_back({Json(nullptr), "The drivers waited."});
  const std::vector<Case> cases = {
      {"nothing", {}, ""},
      {"6 of 8", six_two, "nascar/stock car"},
      {"fewer than 5", four, ""},
      {"7 of 11 is below 70 %", seven_four, ""},
      {"street cars don't count", streets, "formula 1"},
      {"a wrong verdict counts for nothing", {{tagged("drag racing", "", "wrong"), "x"}}, ""},
      {"three lines name drag racing", lines, "drag racing"},
      {"formula one needs a racing word", f1_plain, ""},
      {"with one it counts", f1_words, "formula 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = matcher(Json::array());
    EXPECT_EQ(m->learn_racing(picks_of(c.shots)), c.want);
    EXPECT_EQ(m->video_racing, c.want);
  }

  std::vector<std::pair<Json, std::string>> eras;
  for (int i = 0; i < 10; ++i) eras.push_back({tagged("none", "1960s"), "x"});
  for (int i = 0; i < 2; ++i) eras.push_back({tagged("none", "2010s-now"), "x"});
  auto m = matcher(Json::array());
  m->learn_racing(picks_of(eras));
  EXPECT_EQ(m->video_era, std::make_pair(1960, 1969));
  eras.resize(9);
  m->learn_racing(picks_of(eras));
  EXPECT_FALSE(m->video_era) << "fewer than ten dated shots";
}

}  // namespace
}  // namespace kestrio::durvex::matcher
