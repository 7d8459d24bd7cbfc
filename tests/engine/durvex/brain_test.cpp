// The channel brain as the writer reads it: performance weights, the combined shape and script
// measures, the shape notes and the brain's writing style, from a brain.json on disk.
#include "durvex/brain.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/atomic_file.hpp"
#include "durvex/shape.hpp"
#include "support/env.hpp"
#include "support/temp_dir.hpp"

namespace kestrio::durvex {
namespace {

using base::Json;

TEST(PerfWeights, ViewsAndRetentionAgainstTheMediansAndWinnersDouble) {
  const std::vector<Json> refs = {
      {{"winner", true}, {"views", 40000}, {"retention", 55}},
      {{"views", 10000}, {"retention", 40}},
      {{"views", 2500}, {"retention", 35}},
      Json::object(),
  };
  EXPECT_EQ(brain::perf_weights(refs), (std::vector<double>{3.0, 1.0, 0.452, 1.0}));
  const std::vector<Json> two = {{{"views", 1000}, {"retention", 30}}, {{"views", 3000}, {"retention", 50}, {"winner", true}}};
  EXPECT_EQ(brain::perf_weights(two), (std::vector<double>{0.57, 2.896}));
  // Zero is unknown, not low; nothing known weighs 1.0.
  EXPECT_EQ(brain::perf_weights({{{"views", 0}}, {{"views", 5}}}), (std::vector<double>{1.0, 1.0}));
  EXPECT_TRUE(brain::perf_weights({}).empty());
}

TEST(Shape, CombineLeansOnTheHeavierShapeAndNotesSpeakInWords) {
  const Json a = {{"curve", {0.7, 0.8, 0.9, 1.0, 1.0, 1.1, 1.1, 1.2, 1.2, 1.3}},
                  {"hook_s", 24},
                  {"turn_every_s", 276},
                  {"ending_s", 40},
                  {"pattern", "A"},
                  {"sections", {{{"kind", "hook"}},
                                {{"kind", "section"}, {"label", "item 3"}},
                                {{"kind", "turn"}, {"label", "the catch"}},
                                {{"kind", "ending"}, {"label", "the verdict"}}}}};
  const Json b = {{"curve", Json(std::vector<double>(10, 1.0))},
                  {"hook_s", 30},
                  {"pattern", "B"},
                  {"sections", {{{"kind", "hook"}}, {{"kind", "section"}, {"label", ""}}}}};
  const Json two_to_one = shape::combine({a, b}, {2, 1});
  EXPECT_EQ(two_to_one["curve"], Json({0.8, 0.87, 0.93, 1.0, 1.0, 1.07, 1.07, 1.13, 1.13, 1.2}));
  EXPECT_EQ(two_to_one["hook_s"], 26.0);
  EXPECT_EQ(two_to_one["turn_every_s"], 276.0);
  EXPECT_EQ(two_to_one["pattern"], "A");
  EXPECT_EQ(two_to_one["parts"], Json({"hook", "section (item 3)", "turn (the catch)", "ending (the verdict)"}));
  EXPECT_EQ(shape::combine({b, a}, {1, 1})["parts"], Json({"hook", "section"}));
  EXPECT_EQ(shape::combine({Json::object(), nullptr}, {1, 2}), Json::object());

  const Json worked = {{"hook_s", 24},
                       {"turn_every_s", 96},
                       {"ending_s", 40},
                       {"pattern", "A countdown of items, each ending on a catch, then a verdict."},
                       {"parts", {"hook", "section (item 5)", "turn (the catch)", "ending (the verdict)"}}};
  EXPECT_EQ(shape::as_notes(worked, 150),
            "Shape of this channel's videos (scale to this video's length): the hook runs about 24 s (about 60 words) "
            "before the first section; a new section or turn about every 1.6 min (about 240 words); the ending runs "
            "about 40 s (about 100 words); how its videos are built: A countdown of items, each ending on a catch, then "
            "a verdict.; parts of its best video, in order: hook \u2192 section (item 5) \u2192 turn (the catch) \u2192 "
            "ending (the verdict).");
  EXPECT_EQ(shape::as_notes({{"turn_every_s", 30}, {"hook_s", 0}}),
            "Shape of this channel's videos (scale to this video's length): a new section or turn about every 30 s.");
  EXPECT_EQ(shape::as_notes(Json::object(), 150), "");
  for (const auto& [s, text] : std::vector<std::pair<double, std::string>>{
           {89.5, "90 s"}, {90, "1.5 min"}, {125, "2.1 min"}, {24.5, "24 s"}, {600, "10.0 min"}}) {
    EXPECT_EQ(shape::mins(s), text) << s;
  }
}

// A reference learned from a video of `seconds` with the script measures `script`.
Json ref(double seconds, Json script, Json extra = Json::object()) {
  Json r = {{"id", "r"}, {"name", "v"}, {"profile", {{"editing", {{"duration", seconds}}}, {"script", std::move(script)}}}};
  for (const auto& [k, v] : extra.items()) r[k] = v;
  return r;
}

TEST(WritingProfile, ScriptMeasuresWeighByLengthAndTheBestOpeningsComeLast) {
  const Json p = brain::writing_profile({ref(60, {{"wpm", 140}, {"sentence_words", 10.0}, {"opening", "short"}}),
                                         ref(600, {{"wpm", 151}, {"you_per_min", nullptr}, {"opening", "long"}}),
                                         {{"id", "x"}, {"profile", {{"script", {{"wpm", 999}}}}}}});  // no editing: unused
  EXPECT_EQ(p["script"]["wpm"], 150);                // (140 + 10 x 151) / 11
  EXPECT_EQ(p["script"]["sentence_words"], 10.0);   // only the first has it
  EXPECT_FALSE(p["script"].contains("you_per_min"));  // null counts as absent
  EXPECT_EQ(p["script"]["openings"], Json({"short", "long"}));
  EXPECT_EQ(p["script"]["opening"], "long");
  EXPECT_FALSE(p.contains("shape"));
  // A tie goes to the even whole number; six openings keep the five heaviest.
  std::vector<Json> six;
  for (int i = 1; i <= 6; ++i) six.push_back(ref(i, {{"wpm", i == 1 ? 152 : 153}, {"opening", "o" + std::to_string(i)}}));
  EXPECT_EQ(brain::writing_profile({ref(1, {{"wpm", 152}}), ref(1, {{"wpm", 153}})})["script"]["wpm"], 152);
  EXPECT_EQ(brain::writing_profile(six)["script"]["openings"], Json({"o2", "o3", "o4", "o5", "o6"}));
  EXPECT_EQ(brain::writing_profile({}), Json::object());
}

class BrainStyle : public ::testing::Test {
 protected:
  testing::TempDir dir;
  testing::ScopedEnv data{"PRAMBLE_DATA", (dir.path() / "data").string()};

  void write_brain(const Json& doc) {
    std::filesystem::create_directories(brain::folder("History Uncut"));
    base::write_atomic(brain::folder("History Uncut") / "brain.json", doc.dump());
  }
};

TEST_F(BrainStyle, NothingWithoutABrainOrAnythingToSay) {
  EXPECT_EQ(brain::folder("History Uncut").filename(), "history-uncut.brain");
  EXPECT_FALSE(brain::writing_style("History Uncut"));
  write_brain({{"refs", {{{"id", "a"}, {"profile", {{"editing", {{"duration", 60}}}}}}}}});
  EXPECT_FALSE(brain::writing_style("History Uncut"));
  write_brain("not an object");
  EXPECT_TRUE(brain::load("History Uncut").empty());
  EXPECT_EQ(brain::guidelines("History Uncut"), Json::object());
}

TEST_F(BrainStyle, GuidelinesMeasuresShapeAndOpeningsBecomeTheStyle) {
  write_brain({{"guidelines", {{"avoid", {"folks"}}}}});
  auto style = brain::writing_style("History Uncut");
  ASSERT_TRUE(style);
  EXPECT_EQ(style->name, "History Uncut (from the channel brain)");
  EXPECT_EQ(style->banned_phrases, std::vector<std::string>{"folks"});
  EXPECT_EQ(style->notes, "\nNever copy sentences from the reference videos: match how they sound, with new words.");

  const std::string long_opening = std::string(300, 'o');
  write_brain(
      {{"guidelines",
        {{"voice", "Dry"}, {"structure", "Countdown"}, {"notes", "Be brief."}, {"phrases", {"here's the thing", "mind you"}}}},
       {"refs",
        {ref(10, {{"wpm", 150}, {"opening", "first"}}), ref(20, {{"opening", "Don't"}}),
         ref(30, {{"opening", "It's \"two\"\tnow"}}), ref(40, {{"opening", long_opening}}, {{"profile", {{"editing", {{"duration", 40}}},
                                                                                        {"script", {{"opening", long_opening}}},
                                                                                        {"shape", {{"hook_s", 24}}}}}})}}});
  style = brain::writing_style("History Uncut");
  ASSERT_TRUE(style);
  EXPECT_EQ(style->voice, "Dry");
  EXPECT_EQ(style->notes,
            "How the videos are built: Countdown\nBe brief.\n"
            "Pace: about 150 words a minute; sentences average ? words; about 0 questions a minute\n"
            "Shape of this channel's videos (scale to this video's length): the hook runs about 24 s (about 60 words) "
            "before the first section.\n"
            "Signature phrases (use a few, naturally, never all at once): here's the thing; mind you\n"
            "Openings from the reference videos, for their rhythm only (never reuse their words): 'It\\'s \"two\"\\tnow' / '" +
                std::string(200, 'o') +
                "'\nNever copy sentences from the reference videos: match how they sound, with new words.");
}

}  // namespace
}  // namespace kestrio::durvex
