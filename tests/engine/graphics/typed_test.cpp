#include "graphics/typed.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace kestrio::graphics::typed {
namespace {

Typed element(std::string look, std::string text, std::string sub, double at, double cps = 14.0) {
  Typed el;
  el.look = std::move(look);
  el.text = std::move(text);
  el.sub = std::move(sub);
  el.at = at;
  el.cps = cps;
  return el;
}

TEST(TypedStyle, PickedByTheCrcOfTheLookName) {
  const TypedStyle typewriter{FONT_REG, FONT_BOLD, FONT_REG, "upper-left"};
  EXPECT_EQ(style_for(Json()), typewriter);
  EXPECT_EQ(style_for(Json{{"name", ""}}), typewriter);
  struct Case {
    const char* name;
    int style;  // 0 typewriter, 1 body throughout, 2 bold stamps over body captions
    const char* corner;
  };
  const std::string body = "Inter-VF.ttf:600";
  for (const Case& c : {Case{"abc", 0, "upper-left"}, Case{"a", 0, "upper-right"}, Case{"g", 1, "upper-right"},
                        Case{"i", 1, "upper-left"}, Case{"b", 2, "upper-right"}, Case{"m", 2, "upper-left"}}) {
    const TypedStyle s = style_for(Json{{"name", c.name}, {"fonts", {{"body", body}}}});
    const TypedStyle want = c.style == 0   ? TypedStyle{FONT_REG, FONT_BOLD, FONT_REG, c.corner}
                            : c.style == 1 ? TypedStyle{body, body, body, c.corner}
                                           : TypedStyle{body, FONT_BOLD, body, c.corner};
    EXPECT_EQ(s, want) << c.name;
  }
}

TEST(TypedTiming, RhythmAndLetterTimes) {
  const std::vector<double> w = weights("Hi, yo");
  const std::vector<double> want_w = {1.0783, 1.0066, 0.9349, 2.9653, 1.0915, 1.0198};
  ASSERT_EQ(w.size(), want_w.size());
  for (std::size_t i = 0; i < w.size(); ++i) EXPECT_NEAR(w[i], want_w[i], 5e-5) << i;

  const std::vector<double> t = char_times("Hi, yo", 14);
  const std::vector<double> want_t = {0.0571, 0.1104, 0.1598, 0.3168, 0.3746};
  for (std::size_t i = 0; i < want_t.size(); ++i) EXPECT_NEAR(t[i], want_t[i], 5e-5) << i;
  EXPECT_EQ(t.back(), 6.0 / 14.0);
  EXPECT_TRUE(char_times("", 14).empty());
  // White space cleans to single spaces; a stamp types in capitals after full case mapping.
  EXPECT_EQ(clean(" \tGalveston,\u00a0\u00a0 Texas \n"), "Galveston, Texas");
  EXPECT_EQ(text_of(element("stamp", "straße", "", 0)).first, "STRASSE");
}

TEST(TypedTiming, ScheduleShownAndSpan) {
  const Typed stamp = element("stamp", "Galveston", "Texas", 1.0);
  const Schedule s = schedule(stamp);
  EXPECT_DOUBLE_EQ(s.s0, 1.18);
  EXPECT_DOUBLE_EQ(s.d0, 9.0 / 14);
  EXPECT_DOUBLE_EQ(s.s1, 1.18 + 9.0 / 14 + 0.35);
  EXPECT_DOUBLE_EQ(s.d1, 5.0 / 14);
  EXPECT_NEAR(typing_end(stamp), 2.53, 0.005);
  EXPECT_EQ(shown(stamp, s.s0), std::make_pair(std::size_t{0}, std::size_t{0}));
  EXPECT_EQ(shown(stamp, s.s0 + s.d0).first, 9u);
  EXPECT_EQ(shown(stamp, s.s0 + s.d0).second, 0u);
  EXPECT_EQ(shown(stamp, 100).second, 5u);

  // No second line: no gap; an empty main line puts the second line after LEAD + GAP.
  EXPECT_DOUBLE_EQ(typing_end(element("caption", "abc", "", 0)), LEAD + 3.0 / 14);
  EXPECT_DOUBLE_EQ(schedule(element("caption", "   ", "x", 0)).s1, LEAD + GAP);

  const auto span = typing_span(Json{{"type", "typed"}, {"at", 2.0}, {"text", "GALVESTON"}, {"sub", "TEXAS"}, {"cps", 14}});
  ASSERT_TRUE(span);
  EXPECT_DOUBLE_EQ(span->first, 2.18);
  EXPECT_NEAR(span->second, 1.35, 1e-12);
  // A record that is not a valid typed layer gives no span, never an error.
  for (const Json& bad : {Json{{"type", "typed"}, {"text", "x"}, {"colour", "red"}},
                          Json{{"type", "typed"}, {"text", std::string(161, 'a')}},
                          Json{{"type", "typed"}, {"text", "x"}, {"cps", 5}}, Json{{"type", "typed"}},
                          Json{{"type", "arrow"}, {"text", "x"}}, Json("typed")})
    EXPECT_FALSE(typing_span(bad)) << bad.dump();
}

TEST(TypedTiming, FitTypesFasterThenStartsEarlier) {
  struct Case {
    const char* text;
    const char* sub;
    double at, dur;
    std::optional<std::pair<double, double>> want;
  };
  const std::string sixty(60, 'a'), hundred(100, 'a');
  const Case cases[] = {
      {"Galveston, Texas", "", 1.0, 6.0, std::make_pair(1.0, 14.0)},
      {"Galveston, Texas", "", 1.0, 3.0, std::make_pair(1.0, 19.56)},
      {"Galveston, Texas", "September 8, 1900", 0.5, 4.0, std::make_pair(0.5, 16.8)},
      {sixty.c_str(), "", 3.0, 5.0, std::make_pair(1.944, 32.0)},
      {hundred.c_str(), "", 0.0, 4.0, std::nullopt},
      {"", "", 0.0, 4.0, std::nullopt},
      {"abc", "", 0.0, 0.0, std::nullopt},
      {"  Galveston,   Texas ", "", 1.0, 6.0, std::make_pair(1.0, 14.0)},
  };
  for (const Case& c : cases) EXPECT_EQ(fit(c.text, c.sub, c.at, c.dur), c.want) << c.text << " " << c.dur;
}

}  // namespace
}  // namespace kestrio::graphics::typed
