#include "durvex/match_verdicts.hpp"

#include <gtest/gtest.h>

#include "durvex/match_settings.hpp"

namespace kestrio::durvex::matcher {
namespace {

struct TextCase {
  const char* text;
  bool want;
};

Accuracy at(const char* level) {
  Accuracy a;
  a.level = level;
  return a;
}

TEST(MatchSettings, TablesHoldWhatTheRulesRelyOn) {
  EXPECT_EQ(STOP.size(), 89u);
  EXPECT_EQ(detail::BADGE_SKIP.size(), 17u);
  EXPECT_EQ(source_weight("specific", "openverse"), 0.0);
  EXPECT_EQ(source_weight("broll", "loc"), -0.04);
  EXPECT_EQ(source_weight("historical", "met"), 0.01);
  EXPECT_EQ(SHOT_ERAS.back().label, "2010s-now");
}

TEST(MatchSettings, WordPatterns) {
  struct Case {
    const base::Regex& rx;
    const char* text;
    bool want;
  };
  const Case cases[] = {
      {CARTOON_WORDS(), "Green Screen explosion", true},
      {CARTOON_WORDS(), "GREENSCREEN dancer", true},
      {CARTOON_WORDS(), "clip art of a car", true},
      {CARTOON_WORDS(), "an iconic bridge", false},
      {GRAPHIC_WORDS(), "fig.3 engine cutaway", true},
      {GRAPHIC_WORDS(), "Fig. 3 engine cutaway", false},
      {GRAPHIC_WORDS(), "Coat of Arms of Spain", true},
      {GRAPHIC_WORDS(), "mapping the coast", false},
      {detail::NO_SIGN(), "there is no sign of a badge", true},
      {detail::NO_SIGN(), "no sign of damage. The car is red and parked in a garage", false},
      {detail::NO_SIGN(), "never; it is a truck", false},
      {EXACTING(), "Subject: Ford Model T (vehicle)\nKey attributes: year: 1910", true},
      {EXACTING(), "subject: ford model t (vehicle)", false},
      {detail::OTHER_FIGURES(), "The figures don't match the line", true},
      {detail::OTHER_FIGURES(), "not the line's 40 case counts", true},
      {detail::OTHER_FIGURES(), "not the line's 40 cases", false},  // "cases" is no figures word
      {detail::OTHER_FIGURES(), "He figured out the route", false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.rx.search(c.text), c.want) << c.rx.pattern() << " / " << c.text;
}

TEST(MatchVerdicts, AcceptsByLevelAndReason) {
  struct Case {
    Json match;
    bool strict, standard, loose;
  };
  const Case cases[] = {
      {nullptr, false, false, false},
      {Json::object(), false, false, false},
      {{{"level", "wrong"}}, false, false, false},
      {{{"level", "unverified"}, {"reason", "No preview to check"}}, false, false, false},
      {{{"level", "card"}, {"reason", "a 3D render on the wrong list"}}, true, true, true},
      {{{"level", "ai"}}, true, true, true},
      {{{"level", "close"}, {"reason", "Same car, a later model year"}}, false, true, false},
      {{{"level", "exact"}, {"reason", "A different man at the podium"}}, false, false, false},
      {{{"level", "close"}, {"reason", "Right place but the totals don't match the line"}}, false, false, false},
      {{{"level", "exact"}, {"reason", "Right place but the totals don't match the line"}}, true, true, true},
      {{{"level", "exact"}, {"reason", "A 3D render of the engine"}}, false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(at("strict").accepts(c.match), c.strict) << c.match;
    EXPECT_EQ(at("standard").accepts(c.match), c.standard) << c.match;
    EXPECT_EQ(at("loose").accepts(c.match), c.loose) << c.match;
  }
  EXPECT_TRUE(at("strict").on());
  EXPECT_FALSE(at("loose").on());
  EXPECT_THROW(base::read_record<Accuracy>(Json{{"level", "exacting"}}), base::ValueError);
  EXPECT_EQ(base::read_record<Accuracy>(Json{{"other", 1}}), Accuracy{});
}

TEST(MatchVerdicts, ReasonRules) {
  struct Case {
    bool (*rule)(const std::string&);
    const char* name;
    const char* reason;
    bool want;
  };
  const Case cases[] = {
      {not_the_person, "not_the_person", "This is a different woman", true},
      {not_the_person, "not_the_person", "No sign this is a different woman", false},
      {not_the_person, "not_the_person", "No sign of damage. This is a different woman", true},
      {not_the_person, "not_the_person", "   General footage. Shows another person at work", false},
      {not_the_person, "not_the_person", "No sign this is a different woman; someone else is in the car", true},
      {not_the_person, "not_the_person", "", false},
      {disqualified, "disqualified", "Real footage, not a 3D render", false},
      {disqualified, "disqualified", "A 3D render of the engine", true},
      {disqualified, "disqualified", "A 3D render of a waving flag", false},
      {disqualified, "disqualified", "Not AI-generated", false},
      {disqualified, "disqualified", "It is not on the wrong list", false},
      {disqualified, "disqualified", "The line lists this as wrong", true},
      {disqualified, "disqualified", "Nothing here is on the wrong list", true},
      {other_figures, "other_figures", "The chart shows 12 cases, not the line's 40 figures", true},
      {other_figures, "other_figures", "Older data", true},
      {other_figures, "other_figures", "Shows the same numbers", false},
      {unconfirmed_person, "unconfirmed_person", "Cannot be identified from this angle", true},
      {unconfirmed_person, "unconfirmed_person", "Unidentified official at a desk", true},
      {unconfirmed_person, "unconfirmed_person", "Nothing in the frame says she is the doctor", true},
      {unconfirmed_person, "unconfirmed_person", "Clearly the doctor", false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.rule(c.reason), c.want) << c.name << ": " << c.reason;
}

TEST(MatchVerdicts, OtherBadge) {
  const std::string ardent = "Subject: Ardent Roadster (vehicle)\nKey attributes: make: Ardent; year: 1910";
  EXPECT_TRUE(other_badge("Corvel", ardent));
  EXPECT_FALSE(other_badge("ARDENT", ardent));
  EXPECT_FALSE(other_badge("Model", ardent));
  EXPECT_FALSE(other_badge("", ardent));
  EXPECT_FALSE(other_badge("Corvel", "Subject: Ardent Roadster (vehicle)\nKey attributes: year: 1910"));
  // The subject's own first line counts as known words too.
  EXPECT_FALSE(other_badge("Roadster", ardent));
}

TEST(MatchVerdicts, WhoseFace) {
  const Json two = {{"source", "wikimedia"}, {"title", "Marie_Curie_and_Pierre_Curie_cropped.jpg"}};
  EXPECT_TRUE(whose_face(two));
  EXPECT_FALSE(whose_face(Json{{"source", "wikimedia"}, {"title", "marie curie and pierre curie cropped"}}));
  EXPECT_FALSE(whose_face(Json{{"source", "wikimedia"}, {"title", "Marie Curie and Pierre Curie"}}));
  Json mine = two;
  mine["source"] = "my_media";
  EXPECT_FALSE(whose_face(mine));
  EXPECT_FALSE(whose_face(Json::object()));
}

TEST(MatchVerdicts, WritingProp) {
  const Json typewriter = {{"source", "pexels"}, {"title", "vintage typewriter close up"}};
  EXPECT_TRUE(writing_prop(typewriter, "She sent the proposal on Monday."));
  EXPECT_FALSE(writing_prop(typewriter, "He wrote letters home."));
  EXPECT_FALSE(writing_prop(typewriter, "She kept a diary."));
  EXPECT_FALSE(writing_prop(typewriter, "She sent the proposal.", true));
  Json mine = typewriter;
  mine["source"] = "my_media";
  EXPECT_FALSE(writing_prop(mine, "She sent the proposal."));
  EXPECT_TRUE(writing_prop(Json{{"source", "pixabay"}, {"title", "author at desk"}}, "The deal closed."));
  EXPECT_FALSE(writing_prop(Json{{"source", "pixabay"}, {"title", "author at desk with laptop"}}, "The deal closed."));
  EXPECT_TRUE(writing_prop(Json{{"source", "pixabay"}, {"title", "office"}, {"tags", {"pencil", "wood"}}}, "A deal."));
}

}  // namespace
}  // namespace kestrio::durvex::matcher

namespace kestrio::durvex::matcher {
namespace {

TEST(MatchVerdicts, StockWordsAndWindowStart) {
  EXPECT_TRUE(rendered(Json{{"title", "3D rendering of a turbine"}}));
  EXPECT_TRUE(rendered(Json{{"title", "turbine"}, {"tags", {"CGI"}}}));
  EXPECT_TRUE(ai_made(Json{{"title", "AI-generated landscape"}}));
  EXPECT_TRUE(ai_made(Json{{"title", "Made with Stable Diffusion"}}));
  EXPECT_TRUE(ai_made(Json{{"alt", "DALL·E image"}}));
  EXPECT_FALSE(rendered(Json::object()));
  EXPECT_FALSE(ai_made(Json::object()));
  EXPECT_FALSE(ai_made(Json{{"title", "a real harbour"}, {"license", "ai-generated"}}));

  EXPECT_EQ(window_start(60), 0.0);
  EXPECT_EQ(window_start(0), 0.0);
  EXPECT_DOUBLE_EQ(window_start(61), 18.3);
  EXPECT_DOUBLE_EQ(window_start(600), 180.0);
}

}  // namespace
}  // namespace kestrio::durvex::matcher
