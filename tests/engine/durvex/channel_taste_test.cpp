#include "durvex/channel_taste.hpp"

#include <gtest/gtest.h>

namespace kestrio::durvex::taste {
namespace {

using Strings = std::vector<std::string>;

TEST(ChannelTaste, WordRules) {
  const std::pair<const char*, const char*> stems[] = {
      {"cities", "city"},   {"flies", "flie"},   {"ties", "tie"},     {"glasses", "glass"}, {"masses", "masse"},
      {"watches", "watch"}, {"dishes", "dishe"}, {"brushes", "brush"}, {"boxes", "boxe"},   {"indexes", "index"},
      {"cats", "cat"},      {"news", "new"},     {"gas", "gas"},       {"bus", "bus"},       {"virus", "virus"},
      {"analysis", "analysis"}, {"class", "class"}, {"its", "its"}};
  for (const auto& [in, out] : stems) EXPECT_EQ(stem(in), out) << in;
  EXPECT_EQ(words("Old_Typewriters, on a desk!"), (Strings{"old", "typewriter", "on", "a", "desk"}));
  EXPECT_TRUE(words("").empty());
  EXPECT_FALSE(names("", "anything"));
  EXPECT_FALSE(names("?!", "anything ?!"));
  EXPECT_TRUE(names("pencil sharpener", "a sharpener for pencils"));
  EXPECT_TRUE(names("typewriter", "Old typewriters on a desk"));
  EXPECT_TRUE(names("red car", "a car painted red"));
  EXPECT_FALSE(names("red car", "a red truck"));
  EXPECT_EQ(shown(Json{{"title", "Typewriter"}, {"tags", {"office", "vintage"}}, {"shot", {{"shows", "a red typewriter"}}}}),
            "Typewriter office vintage a red typewriter");
}

TEST(ChannelTaste, WhatTheVideoIsAboutStaysAllowed) {
  const Strings never = {"typewriter", "", "clock"};
  EXPECT_EQ(Taste(never, "", {}, {"antique typewriters"}).never(), Strings{"clock"});
  EXPECT_EQ(Taste(never, "", {}, {"office life"}).never(), (Strings{"typewriter", "clock"}));
  // With main subjects known the title doesn't count.
  EXPECT_EQ(Taste(never, "The typewriter age", {}, {"office life"}).never(), (Strings{"typewriter", "clock"}));
  EXPECT_EQ(Taste(never, "The typewriter age", {}, {}).never(), Strings{"clock"});
  const Strings three = {"a typewriter", "typewriters", "the typewriter jammed", "nothing"};
  EXPECT_EQ(Taste(never, "", three, {}).never(), Strings{"clock"});
  const Strings two = {"a typewriter", "typewriters", "nothing"};
  EXPECT_EQ(Taste(never, "", two, {}).never(), (Strings{"typewriter", "clock"}));

  const base::Regex pens(R"(\bpens?\b)", {.case_insensitive = true});
  EXPECT_FALSE(Taste({}, "Pens", {"pen", "pen", "pen"}, {"ink"}).about_like(pens));
  EXPECT_TRUE(Taste({}, "Pens", {}, {}).about_like(pens));
}

TEST(ChannelTaste, BlockedAndRule) {
  const Taste t({"typewriter", "clock"}, "", {}, {});
  const Json both = {{"source", "pexels"}, {"title", "clock and typewriter"}};
  EXPECT_EQ(t.blocked(both, "A quiet office."), "typewriter");
  EXPECT_EQ(t.blocked(both, "She bought a typewriter."), "clock");
  for (const char* source : {"pages", "source_page", "pramble"}) {
    EXPECT_EQ(t.blocked(Json{{"source", source}, {"title", "typewriter"}}), "") << source;
  }
  EXPECT_EQ(Taste().blocked(both), "");
  EXPECT_EQ(t.blocked(Json{{"source", "pexels"}, {"shot", {{"shows", "a wall clock"}}}}), "clock");

  EXPECT_EQ(Taste().rule("x"), "");
  EXPECT_EQ(t.rule("A typewriter and a clock."), "");
  EXPECT_EQ(t.rule("A clock."),
            "\nThis channel never shows these, so a picture whose main thing is one of them is wrong: typewriter.");
}

TEST(ChannelTaste, Unwanted) {
  const Taste t({"clock"}, "", {}, {});
  const Json clock = {{"source", "pexels"}, {"title", "wall clock"}};
  EXPECT_TRUE(matcher::unwanted(t, false, clock, "Time passed."));
  EXPECT_FALSE(matcher::unwanted(t, false, clock, "The clock struck nine."));
  const Json prop = {{"source", "pexels"}, {"title", "vintage typewriter close up"}};
  EXPECT_TRUE(matcher::unwanted(t, false, prop, "The deal closed."));
  const Taste writing({}, "", {"typewriters", "pens", "a notebook"}, {});
  EXPECT_TRUE(matcher::writing_video(writing));
  EXPECT_FALSE(matcher::unwanted(writing, matcher::writing_video(writing), prop, "The deal closed."));
}

}  // namespace
}  // namespace kestrio::durvex::taste
