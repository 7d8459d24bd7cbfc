#include "durvex/match_checks.hpp"

#include <gtest/gtest.h>

#include "base/text.hpp"
#include "durvex/llm_json.hpp"
#include "durvex/no_children.hpp"

namespace kestrio::durvex::matcher {
namespace {

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t nl = text.find('\n', start);
    out.push_back(text.substr(start, nl - start));
    if (nl == std::string::npos) return out;
    start = nl + 1;
  }
}

TEST(MatchChecks, AnswerRecordsValidateAsTheModelMustGiveThem) {
  const auto v = base::read_record<MatchVerdict>(Json{{"image", 1}, {"level", "close"}, {"reason", "r"}, {"x", 1}});
  EXPECT_EQ(v.badge, "");
  EXPECT_THROW(base::read_record<MatchVerdict>(Json{{"image", 1}, {"level", "nearly"}, {"reason", "r"}}),
               base::ValueError);
  EXPECT_THROW(base::read_record<ShotVerdict>(Json{{"image", 1}, {"verdict", "fits"}}), base::ValueError);
  EXPECT_TRUE(base::read_record<BadgeRead>(Json::object()).badges.empty());

  const auto t = base::read_record<TaggedVerdict>(Json{{"image", 2}, {"verdict", "right"}, {"reason", "ok"}});
  EXPECT_EQ(t.image, 2);
  const ShotTags tags = tags_of(t);
  EXPECT_EQ(base::write_record(tags), base::write_record(ShotTags{}));
}

TEST(MatchChecks, TaggedVerdictSchemaPutsTheTagsFirstAndHasNoDescription) {
  const Json schema = llm::record_schema<TaggedCheck>();
  const Json& item = schema.at("properties").at("verdicts").at("items");
  std::vector<std::string> keys;
  for (const auto& [k, v] : item.at("properties").items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"shows", "subject", "broader", "things", "place", "shot", "people",
                                            "era", "image", "verdict", "reason"}));
  EXPECT_FALSE(item.contains("description"));
  EXPECT_EQ(item.at("required"), Json::array({"image", "verdict", "reason"}));
  EXPECT_EQ(llm::record_schema<ShotTags>().at("description"),
            "What is on screen, for the footage knowledgebase (kb/): asked in the same call as the check.");
}

TEST(MatchChecks, VerifyIsFilledWithCandidatesOrFrames) {
  const auto lines = lines_of(VERIFY);
  ASSERT_EQ(lines.size(), 24u);
  EXPECT_EQ(lines[10].substr(0, 15), "  \"Wrong here\" ");
  EXPECT_EQ(lines[22], "Images:");

  const std::string long_title(200, 'a');
  const std::string images =
      candidate_images({Json{{"title", long_title}, {"source", "pexels"}}, Json{{"source", "nasa"}, {"title", nullptr}}});
  EXPECT_EQ(images, "Image 1: titled \"" + std::string(140, 'a') + "\" from pexels\nImage 2: titled \"\" from nasa");
  EXPECT_EQ(frame_images(2), "Image 1: frame 1 of the same clip\nImage 2: frame 2 of the same clip");

  const std::string p = verify_prompt("Subject: Apollo 11 (event)", "They launched.", frame_images(1));
  EXPECT_TRUE(p.starts_with("Subject: Apollo 11 (event)\nNarration line: \"They launched.\"\n\nFor each image"));
}

TEST(MatchChecks, AgainAndCloserFillTheirOptionalParts) {
  const std::string bare = again_prompt("Bread", "We mill it.", "", {"flour mill", "wheat"}, {}, {});
  EXPECT_TRUE(bare.ends_with("or children.")) << bare;
  EXPECT_NE(bare.find("found nothing that fits: flour mill, wheat."), std::string::npos);
  const std::string full = again_prompt("Bread", "We mill it.", "\nStory: bread", {"x"}, {"a toaster", "logos"},
                                        {"oven", "dough"});
  EXPECT_TRUE(full.ends_with(
      "or children. Wrong here: a toaster; logos\nThe lines next to it already search for these, so show something "
      "different: oven, dough"))
      << full;
  EXPECT_NE(full.find("Line: \"We mill it.\"\nStory: bread\n"), std::string::npos);

  const std::string none = closer_prompt("Skate", "A kickflip.", "", "a kickflip", {"skate", "trick", "skate"}, {});
  EXPECT_NE(none.find("Searches so far: skate, trick.\nThe best they found, and why each isn't it:\n- nothing at all\n"),
            std::string::npos)
      << none;
  const std::string some = closer_prompt("Skate", "A kickflip.", "", "a kickflip", {}, {std::string(150, 'r')});
  EXPECT_NE(some.find("\n- " + std::string(130, 'r') + "\n\n"), std::string::npos);
}

TEST(MatchChecks, FillLeavesUnknownBracesAlone) {
  EXPECT_EQ(fill("{a} {b} {", {{"a", "1"}}), "1 {b} {");
}

TEST(MatchChecks, FixedVerdictsAndRanks) {
  EXPECT_EQ(CHILD_HARD_SCENE, (Json{{"level", "wrong"}, {"reason", "shows a child (no children in hard scenes)"}}));
  EXPECT_TRUE(no_children::in_verdict(CHILD_IN_VIDEOS.at("reason").get<std::string>()));
  EXPECT_LT(MATCH_RANK.at("close"), MATCH_RANK.at("unverified"));
  EXPECT_EQ(MATCH_RANK.at("ai"), MATCH_RANK.at("close"));
}

}  // namespace
}  // namespace kestrio::durvex::matcher
