#include "durvex/match_queries.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "engine/durvex/writer_fixture.hpp"

namespace kestrio::durvex::matcher {
namespace {

using Strings = std::vector<std::string>;

TEST(MatchQueries, KeywordQueries) {
  struct Case {
    const char* line;
    int n;
    Strings want;
  };
  const Case cases[] = {
      {"The Apollo 13 crew returned safely to Earth after an oxygen tank exploded.", 3,
       {"The Apollo", "returned exploded", "apollo safely"}},
      {"Steam trains crossed the Rocky Mountains and the Great Plains by 1869.", 3,
       {"Rocky Mountains", "Great Plains", "mountains crossed"}},
      {"It was all a lie.", 3, {"It was all a lie."}},
      {"Wheat wheat WHEAT fields", 3, {"fields wheat", "wheat wheat"}},
      {"Rocky Mountains meet Great Plains", 1, {"Rocky Mountains"}},
      {"", 3, {""}},
  };
  for (const auto& c : cases) EXPECT_EQ(keyword_queries(c.line, c.n), c.want) << c.line;
  EXPECT_EQ(keyword_queries(std::string(60, 'x') + " " + std::string(50, 'y')).size(), 1u);
  EXPECT_EQ(keyword_queries("ab cd ef gh ij kl mn op qr st uv wx yz ab cd ef gh ij kl mn"),
            Strings{"ab cd ef gh ij kl mn op qr st uv wx yz a"});
}

script::Beat beat(const std::string& id, const std::string& text, std::optional<std::string> visual = {}) {
  script::Beat b;
  b.id = id;
  b.text = text;
  b.visual = std::move(visual);
  return b;
}

class MatchQueriesLlm : public writer::test::WriterLlm {};

Json plan_of(std::vector<std::pair<std::string, Strings>> beats) {
  Json out = {{"beats", Json::array()}};
  for (auto& [id, qs] : beats) out["beats"].push_back({{"beat_id", id}, {"queries", qs}});
  return out;
}

TEST_F(MatchQueriesLlm, BatchesAndTheAnswersShape) {
  std::vector<script::Beat> beats;
  for (int i = 0; i < 60; ++i) beats.push_back(beat("b" + std::to_string(i), "Harbour cranes lift containers."));
  beats[1].visual = "An aerial view of Rotterdam docks";
  answer("[b0] ", plan_of({{"b0", {" a ", "b", "c", "d", "e", "f"}}, {"b1", {"  ", ""}}, {"zz", {"stray"}}}));
  answer("[b25] ", plan_of({}));
  answer("[b50] ", plan_of({}));
  std::vector<std::string> logged;
  const auto got = make_queries(beats, &llm, "Ports", 25, [&](const std::string& l) { logged.push_back(l); });

  const auto calls = asked();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].system, "You are a documentary video editor finding B-roll.");
  EXPECT_EQ(calls[0].max_tokens, 6000 + 4000);  // the adapter adds its thinking room
  EXPECT_TRUE(calls[0].prompt.starts_with("Video topic: Ports\nFor each narration beat, write 2-4 search queries"));
  EXPECT_NE(calls[0].prompt.find("Use the ids in brackets.\n\n[b0] Harbour cranes lift containers.\n[b1] Harbour "
                                 "cranes lift containers.  (forced shot: An aerial view of Rotterdam docks)\n"),
            std::string::npos);
  EXPECT_TRUE(calls[0].prompt.ends_with("[b24] Harbour cranes lift containers."));
  EXPECT_NE(calls[2].prompt.find("[b59]"), std::string::npos);
  EXPECT_EQ(calls[2].prompt.find("[b49]"), std::string::npos);

  EXPECT_EQ(got.size(), 61u);
  EXPECT_EQ(got.at("b0").queries, (Strings{"a", "b", "c", "d"}));
  EXPECT_EQ(got.at("b1").queries, keyword_queries("An aerial view of Rotterdam docks"));
  EXPECT_EQ(got.at("zz").queries, Strings{"stray"});
  EXPECT_EQ(got.at("b30").queries, keyword_queries("Harbour cranes lift containers."));
  EXPECT_TRUE(logged.empty());
}

TEST_F(MatchQueriesLlm, AFailedBatchFallsBackAndTheNextIsAskedAgain) {
  // No answer for the first batch: the fake answers 500 and the facade gives up with LLMError.
  answer("[b2] ", plan_of({{"b2", {"steam train"}}}));
  std::vector<std::string> logged;
  const auto got = make_queries({beat("b0", "Harbour cranes."), beat("b1", "Docks."), beat("b2", "Trains.")}, &llm, "",
                                2, [&](const std::string& l) { logged.push_back(l); });
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_TRUE(logged[0].starts_with("Search ideas fell back to keywords: ")) << logged[0];
  EXPECT_EQ(got.at("b0").queries, keyword_queries("Harbour cranes."));
  EXPECT_EQ(got.at("b2").queries, Strings{"steam train"});
  EXPECT_EQ(asked().size(), 2u);
  EXPECT_TRUE(asked()[0].prompt.starts_with("Video topic: documentary\n"));
}

TEST(MatchQueries, WithoutAModelEveryBeatGetsKeywords) {
  EXPECT_TRUE(make_queries({}, nullptr).empty());
  const auto got = make_queries({beat("x", "The Great Plains at dawn.")}, nullptr);
  EXPECT_EQ(got.at("x").queries, keyword_queries("The Great Plains at dawn."));
  EXPECT_EQ(got.at("x").beat_id, "x");
}

// A stand-in embedder: each known text is one axis, so the mix can be read off the result.
struct AxisEmbed {
  std::vector<std::string> seen;
  std::vector<float> operator()(const std::string& text) {
    seen.push_back(text);
    const std::map<std::string, int> axes = {{"q1", 0}, {"q2", 1}, {"idea", 2}, {"shot", 3}, {"look", 5}};
    std::vector<float> v(6, 0.0f);
    auto it = axes.find(text);
    v[it == axes.end() ? 4 : it->second] = 1.0f;  // the line's text is axis 4
    return v;
  }
};

double length(const std::vector<float>& v) {
  double s = 0;
  for (float x : v) s += static_cast<double>(x) * x;
  return std::sqrt(s);
}

TEST(MatchQueries, BeatVectorWeights) {
  AxisEmbed idea_embed;
  const auto with_idea =
      beat_vector(beat("b", "line"), {"q1", "q2"}, "idea", "", std::ref(idea_embed));
  // Mean of idea, idea, q1, q2 times 0.9, plus the line times 0.1, made unit length.
  std::vector<double> raw = {0.9 / 4, 0.9 / 4, 0.9 / 2, 0, 0.1, 0};
  double len = 0;
  for (double x : raw) len += x * x;
  len = std::sqrt(len);
  for (std::size_t i = 0; i < raw.size(); ++i) EXPECT_NEAR(with_idea[i], raw[i] / len, 1e-6) << i;
  EXPECT_EQ(std::count(idea_embed.seen.begin(), idea_embed.seen.end(), "idea"), 1);

  AxisEmbed shot_embed;
  const auto with_shot = beat_vector(beat("b", "line", "shot"), {"q1"}, "idea", "look", std::ref(shot_embed));
  EXPECT_EQ(with_shot[2], 0.0f);  // the forced shot wins over the idea
  EXPECT_GT(with_shot[3], with_shot[0]);
  EXPECT_GT(with_shot[5], 0.0f);
  EXPECT_NEAR(length(with_shot), 1.0, 1e-6);
  // Line weight 0.25 before the look: the line axis over the search axis is 0.25 / (0.75 / 3).
  EXPECT_NEAR(with_shot[4] / with_shot[0], 0.25 / (0.75 / 3), 1e-5);

  AxisEmbed long_line;
  beat_vector(beat("b", std::string(400, 'z')), {}, "", "", std::ref(long_line));
  EXPECT_EQ(long_line.seen, Strings{std::string(300, 'z')});
  const auto alone = beat_vector(beat("b", "line"), {}, "", "", AxisEmbed());
  EXPECT_NEAR(alone[4], 1.0, 1e-6);
}

}  // namespace
}  // namespace kestrio::durvex::matcher
