#include "durvex/match_records.hpp"

#include <gtest/gtest.h>

#include "base/json_text.hpp"
#include "durvex/llm_json.hpp"

namespace kestrio::durvex::matcher {
namespace {

BeatQueries directed() {
  BeatQueries q;
  q.beat_id = "b1";
  q.queries = {"a", "b", "c", "d", "e"};
  q.shot = "specific";
  q.idea = "the launch pad at dawn";
  q.avoid = {"a model rocket"};
  q.era = "1969";
  q.map = {"Houston, USA"};
  return q;
}

TEST(MatchRecords, DirectionOfAnUndirectedPlanIsEmpty) {
  BeatQueries q;
  q.idea = "set but not directed";
  EXPECT_EQ(q.direction(), Json::object());
}

TEST(MatchRecords, DirectionKeepsThreeSearchesAndOnlyTruthyExtras) {
  BeatQueries q = directed();
  const Json d = q.direction();
  EXPECT_EQ(base::json_text(d),
            base::json_text(Json::parse(R"({"shot": "specific", "idea": "the launch pad at dawn",
              "avoid": ["a model rocket"], "still_ok": false, "historical": false,
              "queries": ["a", "b", "c"], "era": "1969", "map": ["Houston, USA"]})")));
  EXPECT_FALSE(d.contains("abstract"));
  q.abstract = true;
  EXPECT_EQ(q.direction().at("abstract"), true);
}

TEST(MatchRecords, FromDirectionFillsDefaultsAndReadsUnknownShotsAsBroll) {
  for (const Json& shot : {Json(""), Json("wide"), Json(nullptr)}) {
    Json d = {{"beat_id", "b2"}, {"idea", "x"}, {"queries", {"q1"}}};
    if (!shot.is_null()) d["shot"] = shot;
    const BeatQueries q = from_direction(d);
    EXPECT_EQ(q.shot, "broll");
    EXPECT_EQ(q.beat_id, "b2");
    EXPECT_EQ(q.queries, std::vector<std::string>{"q1"});
    EXPECT_TRUE(q.map.empty());
    EXPECT_FALSE(q.route);
    EXPECT_EQ(q.person, "");
    EXPECT_EQ(q.kind, "any");
  }
  EXPECT_EQ(from_direction({{"beat_id", "b"}, {"shot", "source"}}).shot, "source");
  EXPECT_THROW(from_direction({{"beat_id", "b"}, {"still_ok", "yes"}}), base::ValueError);
}

TEST(MatchRecords, DirFromStoredMaps) {
  const Json stored = {{"shot", "specific"}, {"idea", "a harbour"}, {"queries", {"x", "y"}}, {"era", "1920s"}};
  const auto q = detail::dir(stored);
  ASSERT_TRUE(q);
  EXPECT_EQ(q->shot, "specific");
  EXPECT_EQ(q->idea, "a harbour");
  EXPECT_EQ(q->beat_id, "");
  EXPECT_TRUE(q->queries.empty());
  // The round trip gives the same direction fields, searches aside.
  Json again = detail::dir(q->direction())->direction();
  Json want = stored;
  want.erase("queries");
  again.erase("queries");
  for (const auto& [k, v] : want.items()) EXPECT_EQ(again.at(k), v) << k;

  EXPECT_FALSE(detail::dir(Json{{"idea", "no shot"}}));
  EXPECT_FALSE(detail::dir(Json{{"shot", ""}}));
  EXPECT_FALSE(detail::dir(Json("specific")));
  EXPECT_FALSE(detail::dir(BeatQueries{}));
  EXPECT_EQ(detail::dir(directed()), directed());
}

TEST(MatchRecords, PickDropsUnknownKeysRefusesWrongTypesAndRoundTrips) {
  Pick p = base::read_record<Pick>(Json{{"beat_id", "b1"}, {"extra", 1}});
  EXPECT_EQ(p.candidate, nullptr);
  const Json written = base::write_record(p);
  EXPECT_EQ(written.size(), 16u);
  EXPECT_FALSE(written.contains("extra"));
  EXPECT_TRUE(written.at("direction").is_object());

  EXPECT_THROW(base::read_record<Pick>(Json{{"beat_id", "b1"}, {"score", "high"}}), base::ValueError);
  EXPECT_THROW(base::read_record<Pick>(Json{{"beat_id", "b1"}, {"alternates", {1}}}), base::ValueError);

  p.candidate = {{"source", "pexels"}, {"asset_id", "7"}, {"score", 0.31}};
  p.score = 0.31;
  p.alternates = {{{"source", "pixabay"}}};
  p.direction = directed().direction();
  p.gap = true;
  const Json text = Json::parse(base::json_text(base::write_record(p)));
  EXPECT_EQ(base::read_record<Pick>(text), p);
}

TEST(MatchRecords, PlanSchemaCarriesTheFieldDescriptions) {
  const Json schema = llm::record_schema<BeatQueries>();
  EXPECT_EQ(schema.at("properties").at("queries").at("description"),
            "2-4 short stock-footage searches, concrete and visual (2-4 words each)");
  EXPECT_EQ(schema.at("properties").at("kind").at("description"), "video, image or any");
  EXPECT_EQ(schema.at("required"), Json::array({"beat_id", "queries"}));
}

}  // namespace
}  // namespace kestrio::durvex::matcher
