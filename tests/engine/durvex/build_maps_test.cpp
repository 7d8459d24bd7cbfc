// Fitting planned maps into the lines' shots: the map first, then as much of the line's footage as
// fits, each piece at least the shortest shot; the line keeps its length.
#include "durvex/build_maps.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestrio::durvex::build {
namespace {

Shot clip(const std::string& id, double seconds, Json extra = Json::object()) {
  Json c = {{"source", "pexels"}, {"asset_id", id}, {"kind", "video"}};
  c.update(extra);
  Shot s(c, id, "video", seconds);
  s.source_in = 3.0;
  s.speed = 0.8;
  return s;
}

MapEntry entry(double seconds, std::vector<std::string> places = {"Paris"}, bool route = false) {
  MapEntry e;
  e.graphic = Json{{"kind", "map"}, {"duration", 0}};
  e.duration = seconds;
  e.places = std::move(places);
  e.route = route;
  return e;
}

TEST(MapShots, TheMapOpensTheLineAndTheFootageFillsTheRest) {
  const Json card = {{"card_subject", "Concorde"}};
  struct Case {
    std::string what;
    std::vector<Shot> line;
    double map;
    bool accuracy;
    std::vector<std::pair<std::string, double>> want;  // asset ("" for the map) and seconds
  };
  const std::vector<Case> cases = {
      {"a 1 s remainder lengthens the first shot", {clip("a", 6), clip("b", 6)}, 5, false, {{"", 5}, {"a", 7}}},
      {"a long map trims the first shot", {clip("a", 6), clip("b", 6)}, 8, false, {{"", 8}, {"a", 4}}},
      {"a short middle shot gives its time to the one before",
       {clip("a", 4), clip("b", 1.5), clip("c", 3.5)},
       3,
       false,
       {{"", 3}, {"a", 6}}},
      {"a map as long as the line", {clip("a", 4), clip("b", 4)}, 8, false, {{"", 8}}},
      {"a map longer than the line holds the line", {clip("a", 4)}, 6, false, {{"", 4}}},
      {"spec cards give way in Accuracy Mode", {clip("card", 4, card), clip("v", 6)}, 5, true, {{"", 5}, {"v", 5}}},
      {"spec cards are footage otherwise", {clip("card", 4, card), clip("v", 6)}, 5, false, {{"", 5}, {"card", 5}}},
      {"only spec cards in Accuracy Mode", {clip("c1", 4, card), clip("c2", 4.25, card)}, 5, true, {{"", 8.25}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::vector<Shot>> lines = {{clip("x", 5)}, c.line};
    EXPECT_EQ(add_maps(lines, {{1, entry(c.map)}}, c.accuracy), 1);
    ASSERT_EQ(lines[1].size(), c.want.size());
    double total = 0, planned = 0;
    for (const Shot& s : c.line) planned += s.duration;
    for (std::size_t k = 0; k < c.want.size(); ++k) {
      EXPECT_EQ(lines[1][k].asset, c.want[k].first);
      EXPECT_DOUBLE_EQ(lines[1][k].duration, c.want[k].second);
      total += lines[1][k].duration;
    }
    EXPECT_DOUBLE_EQ(lines[1][0].graphic["duration"].get<double>(), c.want[0].second);
    EXPECT_EQ(lines[1][0].kind, "graphic");
    EXPECT_DOUBLE_EQ(total, planned) << "the line keeps its length";
    if (lines[1].size() > 1) {
      EXPECT_DOUBLE_EQ(lines[1][1].source_in, 3.0) << "a trimmed shot starts where it was planned";
      EXPECT_DOUBLE_EQ(lines[1][1].speed, 1.0);
    }
    EXPECT_EQ(lines[0].size(), 1u) << "lines without a map are left alone";
  }
}

TEST(MapShots, PageClipsAndNameCardsKeepTheirLine) {
  std::vector<std::vector<Shot>> lines = {{clip("a", 4), clip("p", 4, {{"source", "source_page"}})},
                                          {clip("b", 4), clip("n", 4, {{"name_card", "Ada Lovelace"}})},
                                          {clip("c", 8)}};
  const auto before = lines;
  EXPECT_EQ(add_maps(lines, {{0, entry(3)}, {1, entry(3)}}), 0);
  EXPECT_EQ(lines[0][1].asset, before[0][1].asset);
  EXPECT_EQ(lines[1].size(), 2u);
  EXPECT_EQ(add_maps(lines, {}), 0);
}

TEST(MapShots, TheMapsCandidateNamesItsPlaces) {
  std::vector<std::vector<Shot>> lines = {{clip("a", 8)}, {clip("b", 8)}, {clip("c", 8)}};
  const std::string long_name(130, 'z');
  add_maps(lines, {{0, entry(3, {"London", "Paris"}, true)}, {1, entry(3, {"paris", "LONDON"}, true)}, {2, entry(3, {long_name})}});
  const Json& route = lines[0][0].cand;
  EXPECT_EQ(route.dump(), Json({{"source", "pramble"}, {"asset_id", "map-" + map_key({"London", "Paris"}, true)},
                                {"kind", "graphic"}, {"license", "generated"}, {"map", true},
                                {"title", "Route map: London to Paris"}})
                              .dump());
  EXPECT_EQ(lines[1][0].cand["asset_id"], route["asset_id"]) << "case and order of the places don't count";
  EXPECT_NE(map_key({"London", "Paris"}, false), map_key({"London", "Paris"}, true));
  EXPECT_EQ(lines[2][0].cand["title"], "Map: " + std::string(120, 'z'));
  EXPECT_EQ(map_key({"London", "Paris"}, true), "53e442b11eaf");
}

}  // namespace
}  // namespace kestrio::durvex::build
