// The build log's reuse line and its named-people and fence lines.
#include "durvex/build_reports.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/env.hpp"
#include "support/temp_dir.hpp"

namespace kestrio::durvex::build {
namespace {

using matcher::Pick;

Shot shot(const std::string& id, const std::string& title = "", Json extra = Json::object()) {
  Json c = {{"source", "pexels"}, {"asset_id", id}, {"kind", "video"}};
  if (!title.empty()) c["title"] = title;
  c.update(extra);
  return Shot(c, id, "video", 4.0);
}

TEST(ReuseReport, CountsPiecesOfFootageNotFillers) {
  std::vector<std::vector<Shot>> forty;
  for (int i = 0; i < 40; ++i) forty.push_back({shot("a" + std::to_string(i))});
  EXPECT_EQ(reuse_report(forty), "Reuse: every clip and photo plays once (40 in all)");
  EXPECT_EQ(reuse_report({}), "Reuse: every clip and photo plays once (0 in all)");

  // Fillers, graphics, source-page clips and name cards never count, however often they play.
  std::vector<std::vector<Shot>> fillers(3);
  for (auto& line : fillers) {
    line.push_back(Shot(nullptr, "", "color", 2.0));
    line.push_back(Shot(Json{{"source", "pexels"}, {"asset_id", "map"}}, "", "graphic", 2.0));
    line.push_back(shot("page", "", {{"source", "source_page"}}));
    line.push_back(shot("card", "", {{"name_card", true}}));
    line.push_back(Shot(nullptr, "x", "video", 2.0));
  }
  EXPECT_EQ(reuse_report(fillers), "Reuse: every clip and photo plays once (0 in all)");

  forty[7].push_back(shot("a3"));
  EXPECT_EQ(reuse_report(forty), "Reuse: 40 clips and photos; 1 play twice (another moment or Ken Burns move)");
}

TEST(ReuseReport, NamesUpToThreePiecesThatPlayedMoreOftenMostPlayedFirst) {
  const std::string long_title(60, 'L');
  std::vector<std::vector<Shot>> lines;
  const auto play = [&lines](const Shot& s, int times) {
    for (int i = 0; i < times; ++i) lines.push_back({s});
  };
  play(shot("p1", "One"), 3);
  play(shot("p2"), 4);
  play(shot("p3", long_title), 3);
  play(shot("p4", "Four"), 5);
  play(shot("p5", "Five"), 3);
  EXPECT_EQ(reuse_report(lines), "Reuse: 5 clips and photos; 0 play twice (another moment or Ken Burns move); 5 had to "
                                 "play more often, nothing else fit: \"Four\" x5, \"pexels:p2\" x4, \"One\" x3");

  // A long video of the customer's own counts per 30-second stretch.
  const Json own = {{"source", "my_media"}, {"duration", 600}};
  const auto at = [&own](double start) {
    Json extra = own;
    extra["clip_start"] = start;
    return shot("film", "Film", extra);
  };
  EXPECT_EQ(reuse_report({{at(10), at(100)}}), "Reuse: every clip and photo plays once (2 in all)");
  EXPECT_EQ(reuse_report({{at(10)}, {at(25)}}), "Reuse: 1 clips and photos; 1 play twice (another moment or Ken Burns move)");
  std::vector<std::vector<Shot>> again = {{shot("p9", long_title)}, {shot("p9", long_title)}, {shot("p9", long_title)}};
  EXPECT_EQ(reuse_report(again), "Reuse: 1 clips and photos; 0 play twice (another moment or Ken Burns move); 1 had to "
                                 "play more often, nothing else fit: \"" + std::string(50, 'L') + "\" x3");
}

class PeopleAndFences : public ::testing::Test {
 protected:
  testing::TempDir tmp;
  testing::ProjectsEnv env{tmp.path()};
  matcher::Matcher m{core::project::Project(tmp / "projects" / "p"), Json::array()};
  std::vector<std::string> lines;
  base::LogFn log = [this](const std::string& l) { lines.push_back(l); };

  static Pick about(const std::string& person) {
    Pick p;
    p.beat_id = "b";
    if (!person.empty()) p.direction = Json{{"person", person}};
    return p;
  }
};

TEST_F(PeopleAndFences, NamedPeopleLines) {
  const Shot card = shot("card", "", {{"name_card", true}});
  struct Case {
    std::vector<Pick> picks;
    std::vector<std::vector<Shot>> shots;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {{about(""), about("")}, {{shot("a")}, {shot("b")}}, {}},
      {{about("Ada Lovelace"), about("")}, {{shot("a")}, {shot("b")}},
       {"Named people: 1 line show a real photo or footage"}},
      {{about("Ada Lovelace"), about("Ada Lovelace"), about("Alan Turing")}, {{card, shot("x")}, {card}, {Shot(nullptr, "", "color", 1)}},
       {"Named people: 1 line show a real photo or footage; no real photo found for Ada Lovelace: a name card stands in "
        "(see Check these shots)"}},
      {{about("Ada Lovelace"), about("Alan Turing")}, {{card}, {card}},
       {"Named people: 0 lines show a real photo or footage; no real photo found for Ada Lovelace, Alan Turing: a name "
        "card stands in (see Check these shots)"}},
      {{about("Ada Lovelace"), about("Alan Turing")}, {{shot("a")}}, {"Named people: 1 line show a real photo or footage"}},
  };
  for (const Case& c : cases) {
    lines.clear();
    log_people_and_fences(c.picks, c.shots, m, log);
    EXPECT_EQ(lines, c.want);
  }
}

TEST_F(PeopleAndFences, FenceLineCountsOptionsAndLinesWithThreeExamples) {
  m.fenced = {Json{{"beat", "b1"}, {"title", std::string(70, 'T')}, {"why", "modern car"}}};
  log_people_and_fences({}, {}, m, log);
  EXPECT_EQ(lines, std::vector<std::string>{"Left out 1 option on 1 line from the wrong era, place or model, e.g. \"" +
                                            std::string(50, 'T') + "\" (modern car)"});
  for (const char* b : {"b1", "b2", "b2", "b1"}) m.fenced.push_back(Json{{"beat", b}, {"title", "t"}, {"why", "w"}});
  lines.clear();
  log_people_and_fences({about("Ada Lovelace")}, {{shot("a")}}, m, log);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], "Left out 5 options on 2 lines from the wrong era, place or model, e.g. \"" + std::string(50, 'T') +
                          "\" (modern car); \"t\" (w); \"t\" (w)");
}

}  // namespace
}  // namespace kestrio::durvex::build
