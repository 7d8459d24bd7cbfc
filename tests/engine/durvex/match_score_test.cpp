#include "durvex/match_score.hpp"

#include <gtest/gtest.h>

#include "durvex/fence_person.hpp"
#include "durvex/match_settings.hpp"

namespace kestrio::durvex::matcher {
namespace {

BeatQueries plan(const char* shot) {
  BeatQueries d;
  d.beat_id = "b";
  d.shot = shot;
  return d;
}

TEST(MatchScore, Stem) {
  const std::pair<const char*, const char*> cases[] = {
      {"bus", "bus"}, {"glass", "glass"}, {"cars", "car"}, {"news", "new"}, {"trees", "tree"}};
  for (const auto& [in, out] : cases) EXPECT_EQ(stem(in), out) << in;
}

TEST(MatchScore, ShowsBonus) {
  const Json own = {{"source", "my_media"}, {"shot", {{"shows", "Red cars on a harbour road"}}}};
  EXPECT_DOUBLE_EQ(shows_bonus(own, {"harbour cars"}), 0.04);
  EXPECT_DOUBLE_EQ(shows_bonus(own, {"harbour cars", "mountain snow"}), 0.02);
  Json stock = own;
  stock["source"] = "pexels";
  EXPECT_EQ(shows_bonus(stock, {"harbour cars"}), 0.0);
  EXPECT_EQ(shows_bonus(Json{{"source", "my_media"}}, {"harbour cars"}), 0.0);
  EXPECT_EQ(shows_bonus(own, {}), 0.0);
  // Two words of one search with one stem count twice.
  EXPECT_DOUBLE_EQ(shows_bonus(Json{{"source", "my_media"}, {"shot", {{"shows", "a car"}}}}, {"car cars"}), 0.04);
}

TEST(MatchScore, MovingAndGraphic) {
  EXPECT_FALSE(moving(Json{{"kind", "video"}, {"source", "source_page"}}));
  EXPECT_FALSE(moving(Json{{"kind", "image"}, {"source", "pexels"}}));
  EXPECT_TRUE(moving(Json{{"kind", "video"}, {"source", "pexels"}}));

  struct Case {
    Json c;
    bool want;
  };
  const Case cases[] = {
      {{{"kind", "video"}, {"title", "funny cartoon_dog"}}, true},
      {{{"kind", "video"}, {"url", "https://x/a.gif"}, {"title", "dog"}}, false},
      {{{"kind", "image"}, {"url", "https://x/a.GIF?x=1"}, {"title", "dog"}}, true},
      {{{"kind", "image"}, {"source", "wikimedia"}, {"url", "https://u/File.PNG?w=2"}, {"title", "dog"}}, true},
      {{{"kind", "image"}, {"source", "openverse"}, {"url", "https://u/File.png"}, {"title", "dog"}}, false},
      {{{"kind", "image"}, {"source", "openverse"}, {"preview_url", "https://u/a.svg"}}, true},
      {{{"kind", "image"}, {"title", "old flag"}}, true},
      {{{"kind", "image"}, {"title", "fig.3 engine"}}, true},
      {{{"kind", "image"}, {"title", "Fig. 3 engine"}}, false},
      {Json::object(), false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_graphic(c.c), c.want) << c.c;
}

TEST(MatchScore, ModernEra) {
  const std::pair<const char*, bool> cases[] = {
      {"", true}, {"1920s", false}, {"2010s", true}, {"20th century", false}, {"present day", true}};
  for (const auto& [era, want] : cases) EXPECT_EQ(modern_era(era), want) << era;
}

TEST(MatchScore, Tier) {
  const Json archive = {{"kind", "video"}, {"source", "internet_archive"}, {"score", 0.3}};
  for (const char* shot : {"specific"}) {
    const BeatQueries d = plan(shot);
    EXPECT_EQ(tier(archive, &d), 0);
  }
  BeatQueries person = plan("broll");
  person.person = "Ada Lovelace";
  EXPECT_EQ(tier(archive, &person), 0);
  EXPECT_EQ(tier(archive, nullptr), 0);

  BeatQueries broll = plan("broll");
  EXPECT_EQ(tier(archive, &broll), 1);
  EXPECT_EQ(tier(archive, &broll, false), 0);
  broll.historical = true;
  EXPECT_EQ(tier(archive, &broll), 0);
  broll.historical = false;
  EXPECT_EQ(tier(Json{{"kind", "video"}, {"source", "pexels"}, {"score", 0.2199}}, &broll), 1);
  EXPECT_EQ(tier(Json{{"kind", "video"}, {"source", "pexels"}, {"score", 0.22}}, &broll), 0);
  const Json logo = {{"kind", "image"}, {"title", "company logo"}};
  EXPECT_EQ(tier(logo, &broll), 2);
  broll.still_ok = true;
  EXPECT_EQ(tier(logo, &broll), 1);
  EXPECT_EQ(tier(Json{{"kind", "image"}, {"source", "pages"}, {"title", "logo"}}, &broll), 0);
}

TEST(MatchScore, DirectionAdjust) {
  const Json clip = {{"kind", "video"}, {"source", "wikimedia"}, {"title", "harbour at dusk"}};
  EXPECT_NEAR(direction_adjust(clip, plan("source")), -0.02 + 0.05, 1e-12);
  EXPECT_NEAR(direction_adjust(clip, plan("broll"), false), 0.01 + 0.05, 1e-12);
  BeatQueries historical = plan("broll");
  historical.historical = true;
  EXPECT_NEAR(direction_adjust(clip, historical), 0.01 + 0.05, 1e-12);
  EXPECT_NEAR(direction_adjust(clip, plan("specific")), 0.02 + 0.02, 1e-12);

  const Json cartoon = {{"kind", "video"}, {"source", "pexels"}, {"title", "cartoon harbour"}};
  EXPECT_NEAR(direction_adjust(cartoon, plan("broll")), 0.03 - 0.05, 1e-12);

  BeatQueries avoid = plan("broll");
  avoid.queries = {"harbour cranes"};
  avoid.avoid = {"container ships", "cranes at night", "a toy"};
  const Json ships = {{"kind", "image"}, {"source", "unsplash"}, {"title", "Container ship_and cranes"}};
  EXPECT_NEAR(direction_adjust(ships, avoid), -0.05, 1e-12);  // two items match, one penalty
  const Json cranes = {{"kind", "image"}, {"source", "unsplash"}, {"title", "cranes at the toy shop"}};
  EXPECT_NEAR(direction_adjust(cranes, avoid), 0.0, 1e-12);  // "cranes" is asked for, "toy" is too short

  BeatQueries person = plan("specific");
  person.person = "Ilsa Quorvane";
  const Json archive_photo = {{"kind", "image"}, {"source", "loc"}, {"title", "Portrait of Quorvane, 1950"}};
  EXPECT_NEAR(direction_adjust(archive_photo, person), 0.01 + 0.1, 1e-12);
  const Json stock = {{"kind", "image"}, {"source", "pexels"}, {"title", "Ilsa Quorvane"}};
  EXPECT_NEAR(direction_adjust(stock, person), -0.1, 1e-12);
}

TEST(MatchScore, LookKey) {
  EXPECT_EQ(look_key(Json{{"title", "Harbour_Cranes (2019) - clip 12"}}), look_key(Json{{"title", "harbour cranes clip"}}));
  EXPECT_EQ(look_key(Json{{"title", "one two three four five six seven eight"}}), "one two three four five six");
  EXPECT_EQ(look_key(Json::object()), "");
}

TEST(MatchNames, Entities) {
  const Entities none = entities({"", ""});
  EXPECT_TRUE(none.numbered.empty());
  EXPECT_TRUE(none.names.empty());

  const Entities e = entities({"Apollo 13 flew after Apollo 11B. Launched in 1970 from Cape Canaveral.",
                               "Rover 7th and Mars 2020ab; Falcon-Heavy 9 rose. The Saturn Five"});
  EXPECT_EQ(e.numbered.at("apollo"), (std::set<std::string>{"13", "11b"}));
  EXPECT_EQ(e.numbered.at("in"), (std::set<std::string>{"1970"}));
  EXPECT_EQ(e.numbered.at("falcon-heavy"), (std::set<std::string>{"9"}));
  EXPECT_FALSE(e.numbered.count("rover"));
  EXPECT_FALSE(e.numbered.count("mars"));
  EXPECT_TRUE(e.names.count("cape canaveral"));
  EXPECT_FALSE(e.names.count("saturn five"));  // the run opens with "The": dropped whole
  EXPECT_FALSE(e.names.count("the saturn five"));
}

TEST(MatchNames, TitleAdjust) {
  const Entities e = entities({"Apollo 13 launched in 1970 from Cape Canaveral."});
  EXPECT_EQ(title_adjust("anything", Entities{}), 0.0);
  EXPECT_NEAR(title_adjust("Apollo 13 and again Apollo 13", e), 0.04, 1e-12);
  EXPECT_NEAR(title_adjust("Apollo 11, Apollo 12, Apollo 14", e), -0.05, 1e-12);
  EXPECT_NEAR(title_adjust("Apollo 13 beside Apollo 12", e), -0.005, 1e-12);
  EXPECT_NEAR(title_adjust("Launch pad in 1969", e), -0.03, 1e-12);
  EXPECT_NEAR(title_adjust("capecanaveral station", e), 0.0, 1e-12);
  EXPECT_NEAR(title_adjust("Old Cape Canaveralia", e), 0.012, 1e-12);
}

TEST(MatchNames, NamedRacing) {
  EXPECT_TRUE(named_racing("").empty());
  EXPECT_EQ(named_racing("the F1 season"), std::set<std::string>{"formula 1"});
  EXPECT_EQ(named_racing("Indycars roar"), std::set<std::string>{"indycar/open-wheel"});
  EXPECT_EQ(named_racing("A Grand Prix and then Le Mans"),
            (std::set<std::string>{"formula 1", "sports car/road racing"}));
}

TEST(FencePerson, ShowsPerson) {
  EXPECT_EQ(fence::surname("Tomas van Brast Jr."), "brast");
  EXPECT_EQ(fence::surname("Quorvane, Ilsa"), "ilsa");
  EXPECT_EQ(fence::surname("Ilsa Quorvane (1950)"), "quorvane");
  EXPECT_EQ(fence::surname("Jr."), "");
  const std::string p = "Ilsa Quorvane";
  EXPECT_TRUE(fence::shows_person(Json{{"match", {{"level", "user"}}}}, p));
  EXPECT_FALSE(fence::shows_person(Json{{"match", {{"level", "user"}}}, {"check", {{"verdict", "wrong"}}}}, p));
  EXPECT_TRUE(fence::shows_person(Json{{"source", "my_media"}, {"tagged", "Ilsa"}}, p));
  EXPECT_FALSE(fence::shows_person(Json{{"source", "pexels"}, {"title", "Ilsa Quorvane"}}, p));
  EXPECT_FALSE(fence::shows_person(Json{{"source", "loc"}, {"license", "ai-generated"}, {"title", "Quorvane"}}, p));
  EXPECT_TRUE(fence::shows_person(Json{{"source", "loc"}, {"title", "Quorvane_speaking"}}, p));
  EXPECT_TRUE(fence::shows_person(Json{{"source", "loc"}, {"title", "Quorvane"}, {"check", {{"verdict", "fits"}}}}, p));
  EXPECT_FALSE(fence::shows_person(Json{{"source", "loc"}, {"title", "Quorvane"}, {"check", {{"verdict", "wrong"}}}}, p));
  EXPECT_FALSE(fence::shows_person(Json{{"source", "loc"}, {"title", "Someone Else"}}, p));
  EXPECT_FALSE(fence::shows_person(Json{{"match", {{"level", "exact"}}}}, ""));
}

TEST(FencePerson, StandIn) {
  const std::string p = "Ilsa Quorvane";
  EXPECT_TRUE(fence::stand_in(Json{{"source", "pexels"}, {"title", "Smiling businesswoman portrait"}}, p));
  EXPECT_FALSE(fence::stand_in(Json{{"source", "pexels"}, {"title", "businesswomen"}}, p));  // no plural forms
  EXPECT_FALSE(fence::stand_in(Json{{"source", "loc"}, {"title", "a woman"}}, p));
  EXPECT_TRUE(fence::stand_in(Json{{"source", "loc"}, {"license", "ai-generated"}, {"title", "a woman"}}, p));
  EXPECT_FALSE(fence::stand_in(Json{{"source", "pexels"}, {"title", "a woman"}, {"local_path", "/x.jpg"}}, p));
  EXPECT_TRUE(fence::stand_in(Json{{"source", "pexels"}, {"title", "desk"}, {"check", {{"tags", {{"people", "One person"}}}}}}, p));
  EXPECT_FALSE(fence::stand_in(Json{{"source", "pexels"}, {"title", "a woman"}, {"check", {{"tags", {{"people", "none"}}}}}}, p));
  EXPECT_FALSE(fence::stand_in(Json{{"source", "pexels"}, {"title", "a woman"}}, ""));
}

}  // namespace
}  // namespace kestrio::durvex::matcher
