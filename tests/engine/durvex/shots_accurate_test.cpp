#include "durvex/shots_accurate.hpp"

#include <gtest/gtest.h>

#include "base/cancel.hpp"
#include "durvex/build.hpp"
#include "durvex/build_settings.hpp"
#include "durvex/llm.hpp"
#include "durvex/shot_cards.hpp"
#include "durvex/subject_cards.hpp"
#include "engine/durvex/shots_fixture.hpp"
#include "support/media.hpp"
#include "support/temp_dir.hpp"

#include <filesystem>
#include <map>

namespace kestrio::durvex::build {
namespace {

using test::cand;
using test::FakeMatcher;
using test::pick_of;
using test::total;

Json verdict(const std::string& level, const std::string& reason = "Fits") {
  return Json{{"level", level}, {"reason", reason}};
}

Json with(Json c, const std::string& key, Json value) {
  c[key] = std::move(value);
  return c;
}

subjects::Subject subject(const std::string& name, const std::string& type) {
  subjects::Subject s;
  s.id = subjects::sid(name);
  s.subject_type = type;
  s.canonical_name = name;
  return s;
}

// Generated footage and a project folder shared by the tests of this file.
class Accurate : public test::GeneratedFootage {
 protected:
  static void SetUpTestSuite() {
    start("kestrio-accurate");
    for (const auto& [name, seconds] : {std::pair<std::string, double>{"twelve.mp4", 12.0}, {"four.mp4", 4.0}, {"long.mp4", 60.0}, {"short.mp4", 2.4}})
      make(name, {"-f", "lavfi", "-i", "testsrc2=s=160x90:r=25:d=" + std::to_string(seconds), "-pix_fmt", "yuv420p"});
    const std::vector<std::string> pictures{"testsrc2", "mandelbrot", "smptebars", "rgbtestsrc"};
    for (std::size_t i = 0; i < pictures.size(); ++i)
      make("still" + std::to_string(i) + ".png", {"-f", "lavfi", "-i", pictures[i] + "=size=320x180", "-frames:v", "1"});
    dir_->write("broken.mp4", "this is not a video");
    files_["broken.mp4"] = (*dir_ / "broken.mp4").string();
  }

  testing::TempDir work{"kestrio-accurate-project"};
  core::project::Project project = core::project::Project::create(work / "p", "Accurate", "durvex");
  llm::LLM vision{"claude", Json{{"api_key", "k"}, {"model", "m"}}};

  static Json clip(const std::string& id, const std::string& file, const Json& match = nullptr) {
    Json c = cand(id, "video", files_.at(file));
    if (!match.is_null()) c["match"] = match;
    return c;
  }
  static Json still(const std::string& id, const std::string& file, const Json& match = nullptr) {
    Json c = cand(id, "image", files_.at(file));
    if (!match.is_null()) c["match"] = match;
    return c;
  }
  Ctx ctx(std::vector<subjects::Subject> subjects = {}, bool spec_cards = true, bool sees = false,
          const std::string& level = "standard") const {
    subjects::Registry reg;
    reg.subjects = std::move(subjects);
    matcher::Accuracy acc;
    acc.level = level;
    acc.spec_cards = spec_cards;
    return Ctx(project, reg, acc, sees ? &vision : nullptr, 1920, 1080);
  }
  static std::vector<std::string> ids(const std::vector<Shot>& shots) {
    std::vector<std::string> out;
    for (const auto& s : shots)
      out.push_back(s.kind == "color" ? "gap" : s.cand.contains("card_subject") ? "card" : text_of(s.cand, "asset_id"));
    return out;
  }
};

// ---- The candidate rules ----

// The rules over a hand-made walk state.
struct Walk {
  FakeMatcher m;
  matcher::Pick pick;
  std::string line = "The line.";
  matcher::Accuracy acc;
  std::vector<Json*> queue, options;
  std::set<std::string> used;
  double left = 10.0;
  std::vector<Shot> shots;
  Rules rules{m, pick, line, acc, true, false, false, false, nullptr, queue, options, used, left, shots};
};

TEST(AccurateRules, WhatMayPlayUnderALine) {
  const std::string unsure = "A woman at a podium; the face can't be confirmed as her";
  struct Case {
    std::string what;
    Json c;
    bool sees, generic, person, past;
    std::string level;
    bool ok, untried;
  } cases[] = {
      {"a close face nobody can confirm, on a person's line", Json{{"match", verdict("close", unsure)}}, true, false,
       true, false, "standard", false, false},
      {"the same face called exact", Json{{"match", verdict("exact", unsure)}}, true, false, true, false, "standard",
       true, false},
      {"the same face as general footage", Json{{"match", verdict("close", unsure)}, {"broll", true}}, true, false, true,
       false, "standard", true, false},
      {"a close stock picture of a generic line at the strict level", Json{{"match", verdict("close")}}, true, true,
       false, false, "strict", true, false},
      {"the same from the customer's library", Json{{"match", verdict("close")}, {"source", "my_media"}}, true, true,
       false, false, "strict", true, false},
      {"an unverified one from the customer's library",
       Json{{"match", verdict("unverified", "Not sure")}, {"source", "my_media"}}, true, true, false, false, "strict",
       false, false},
      {"an unverified stock one", Json{{"match", verdict("unverified", "Not sure")}}, true, true, false, false, "strict",
       true, false},
      {"one the check failed on", Json{{"match", verdict("unverified", "Check failed")}}, true, true, false, false,
       "strict", false, true},
      {"an unchecked one on a line about the past", Json::object(), true, true, false, true, "strict", false, true},
      {"one from the wrong era", Json{{"match", verdict("close")}, {"fence", "1990s car"}}, true, true, false, false,
       "strict", false, false},
      {"a wrong one on a generic line", Json{{"match", verdict("wrong")}}, true, true, false, false, "strict", false,
       false},
      {"a wrong one with no model that sees", Json{{"match", verdict("wrong")}}, false, false, false, false, "strict",
       true, false},
      {"a child in a hard scene, even unseen", Json{{"match", verdict("exact", "Shows a child in a hospital bed")}}, false,
       false, false, false, "standard", false, false},
  };
  for (const auto& c : cases) {
    Walk w;
    w.acc.level = c.level;
    w.rules.sees = c.sees;
    w.rules.generic = c.generic;
    w.rules.person = c.person;
    w.rules.past = c.past;
    Json o = with(c.c, "title", "");
    EXPECT_EQ(w.rules.ok(o), c.ok) << c.what;
    EXPECT_EQ(w.rules.untried(o), c.untried) << c.what;
    if (!c.sees) {
      EXPECT_TRUE(w.rules.judged_ok(o)) << c.what;
    }
  }
}

TEST(AccurateRules, WaitNeverGoesBehindWhatTheCheckRefused) {
  const Json good{{"match", verdict("exact")}}, bad{{"match", verdict("wrong")}};
  struct Case {
    std::vector<Json> after;
    Json c;
    std::size_t at;
  } cases[] = {
      {{good, good, bad, good}, good, 3},  // in front of the first refused one
      {{good, good, bad, good}, bad, 5},   // a refused one goes to the very end
      {{good, good}, good, 3},
  };
  for (const auto& c : cases) {
    Walk w;
    std::vector<Json> items{Json{{"asset_id", "now"}}};
    for (std::size_t i = 0; i < c.after.size(); ++i) items.push_back(with(c.after[i], "asset_id", std::to_string(i)));
    Json moved = with(c.c, "asset_id", "moved");
    for (auto& i : items) w.queue.push_back(&i);
    w.rules.wait(0, &moved);
    ASSERT_EQ(w.queue.size(), items.size() + 1);
    EXPECT_EQ(w.queue[c.at], &moved);
  }
}

TEST(AccurateRules, ReuseClipsAndShotTests) {
  Walk w;
  Uses uses;
  w.rules.uses = &uses;
  w.m.loaded_media = {"lib1"};
  w.m.clip_cap = 5.0;
  Json loaded{{"source", "my_media"}, {"asset_id", "lib1"}, {"kind", "video"}, {"duration", 65.0}};
  Json stock{{"source", "pexels"}, {"asset_id", "p1"}, {"kind", "video"}, {"duration", 300.0}};
  EXPECT_FALSE(w.rules.reused_last(loaded));  // not in the video yet
  EXPECT_FALSE(w.rules.reused_last(stock));
  uses.add(variety_key(loaded));
  uses.add(variety_key(loaded));
  EXPECT_FALSE(w.rules.reused_last(loaded));  // 65 s holds 20 s for each of 3 uses
  uses.add(variety_key(loaded));
  EXPECT_TRUE(w.rules.reused_last(loaded));  // 4 uses need 80 s
  uses.add(variety_key(stock));
  EXPECT_TRUE(w.rules.reused_last(stock));  // no cap: playing already is enough

  // A clip follows an exact still with 5 s left only when it is exact too.
  Json exact_still{{"source", "pexels"}, {"asset_id", "s"}, {"kind", "image"}, {"match", verdict("exact")}};
  Json plain_clip{{"source", "pexels"}, {"asset_id", "c"}, {"kind", "video"}, {"match", verdict("close")}};
  Json exact_clip = with(with(plain_clip, "asset_id", "e"), "match", verdict("exact"));
  Json page_clip = with(with(exact_clip, "asset_id", "pg"), "source", "source_page");
  w.queue = {&exact_still, &page_clip, &plain_clip};
  w.left = 5.0;
  EXPECT_FALSE(w.rules.clip_follows(0, exact_still));
  w.left = 5.1;
  EXPECT_TRUE(w.rules.clip_follows(0, exact_still));
  w.left = 5.0;
  w.queue.push_back(&exact_clip);
  EXPECT_TRUE(w.rules.clip_follows(0, exact_still));
  w.used.insert(cand_key(exact_clip));
  w.used.insert(cand_key(plain_clip));
  EXPECT_FALSE(w.rules.clip_follows(0, exact_still));
  EXPECT_TRUE(w.rules.more_waits(0));  // the page clip is still unused

  // Shots that are cards or carry no verdict are no footage.
  Shot card(Json{{"source", "pramble"}, {"card_subject", "x"}}, "pramble:card-1", "image", 3.0);
  card.match = verdict("card");
  w.shots = {card, Shot(nullptr, "", "color", 2.0)};
  EXPECT_FALSE(w.rules.has_footage());
  EXPECT_FALSE(w.rules.has_clip());
  Shot page(page_clip, "k", "video", 2.0);
  page.match = verdict("unverified", "Not checked");
  w.shots.push_back(page);
  EXPECT_TRUE(w.rules.has_footage());
  EXPECT_EQ(w.rules.first_page_shot(), &w.shots[2]);
}

// ---- The planner ----

TEST_F(Accurate, ABeatWithoutUsableFootageBecomesCardsOrGaps) {
  FakeMatcher m;
  auto wrong = pick_of({clip("bad", "twelve.mp4", verdict("wrong"))});
  wrong.subject_id = "camaro";
  const auto gaps = plan_shots_accurate(m, wrong, 15.0, 7.0, nullptr, ctx({}, false, true), "The car.");
  ASSERT_EQ(gaps.size(), 2u);
  EXPECT_EQ(gaps[0].kind, "color");
  EXPECT_DOUBLE_EQ(gaps[0].duration, 7.0);
  EXPECT_DOUBLE_EQ(gaps[1].duration, 8.0);
  for (const auto& s : gaps) {
    EXPECT_TRUE(s.gap);
    EXPECT_EQ(s.subject_id, "camaro");
  }
  EXPECT_TRUE(wrong.gap);

  auto none = pick_of({});
  const auto card = plan_shots_accurate(m, none, 15.0, 7.0, nullptr, ctx(), "The car.");
  ASSERT_EQ(card.size(), 1u);
  EXPECT_DOUBLE_EQ(card[0].duration, 15.0);
  EXPECT_EQ(level_of(card[0].match), "card");
  EXPECT_TRUE(card[0].gap);
  EXPECT_TRUE(none.gap);

  auto empty = pick_of({still("a", "still0.png", verdict("exact"))});
  EXPECT_TRUE(plan_shots_accurate(m, empty, 0.0, 7.0, nullptr, ctx()).empty());
  EXPECT_TRUE(empty.gap);
}

TEST_F(Accurate, TheFillTakesCardsAndStillsInTurnAndStopsAtEightShotsWithTheLineCovered) {
  FakeMatcher m;
  {
    auto p = pick_of({still("A", "still0.png", verdict("exact")), still("B", "still1.png", verdict("exact"))});
    const auto shots = plan_shots_accurate(m, p, 40.0, 5.0, nullptr, ctx(), "A line.");
    EXPECT_EQ(ids(shots), (std::vector<std::string>{"A", "B", "card", "A", "card", "B", "card", "A"}));
    EXPECT_DOUBLE_EQ(total(shots), 40.0);
    EXPECT_FALSE(p.gap);
  }
  {
    auto p = pick_of({still("A", "still0.png", verdict("exact")), still("B", "still1.png", verdict("exact"))});
    const auto shots = plan_shots_accurate(m, p, 50.0, 5.0, nullptr, ctx({}, false), "A line.");
    EXPECT_EQ(ids(shots), (std::vector<std::string>{"A", "B", "A", "A", "B", "B", "A", "A"}));
    // The eighth shot holds the rest of the line rather than leave it uncovered.
    EXPECT_DOUBLE_EQ(total(shots), 50.0);
    EXPECT_DOUBLE_EQ(shots.back().duration, 15.0);
    for (const auto& s : shots) EXPECT_EQ(level_of(s.match), "exact");
  }
  EXPECT_TRUE(m.errors.empty());
}

TEST_F(Accurate, ClipsAreCheckedAgainOnTheFramesThatPlay) {
  const auto car = subject("Camaro", "vehicle");
  FakeMatcher m;
  Json bad = clip("bad", "long.mp4", verdict("exact"));
  auto p = pick_of({clip("good", "twelve.mp4", verdict("close")), bad});
  p.subject_id = car.id;
  int call = 0;
  m.frames_say = [&](const std::vector<std::string>&, const std::string& against) {
    EXPECT_NE(against.find("Subject: Camaro (vehicle)"), std::string::npos);
    return ++call == 1 ? verdict("exact", "The frames show it") : verdict("wrong", "Another car");
  };
  const auto shots = plan_shots_accurate(m, p, 10.0, 5.0, nullptr, ctx({car}, true, true), "The Camaro.");
  ASSERT_EQ(m.frame_checks.size(), 2u);
  ASSERT_EQ(m.frame_checks[0].size(), 3u);
  for (const auto& f : m.frame_checks[0]) EXPECT_TRUE(std::filesystem::exists(f));
  EXPECT_EQ(std::filesystem::path(m.frame_checks[0][0]).parent_path(), project.dir() / "cache" / "frames");
  // The accepted grade replaces the candidate's own, in the pick too; the refused clip leaves a record.
  EXPECT_EQ(level_of(shots[0].match), "exact");
  EXPECT_EQ(level_of(p.candidate["match"]), "exact");
  ASSERT_EQ(m.errors.size(), 1u);
  EXPECT_EQ(m.errors[0]["asset"], "bad");
  EXPECT_EQ(m.errors[0]["message"], "frames at 0.0s: Another car");
  EXPECT_DOUBLE_EQ(total(shots), 10.0);
}

TEST_F(Accurate, GeneralFootageChildrenAndUnjudgedFrames) {
  const auto car = subject("Camaro", "vehicle");
  struct Case {
    std::string what, level;
    Json frames;
    bool plays;
    std::string match_level, error;
  } cases[] = {
      {"general footage called exact plays as close", "standard", verdict("exact", "A race track"), true, "close", ""},
      {"but not where only exact plays", "strict", verdict("exact", "A race track"), false, "",
       "frames at 0.0s: General footage. A race track"},
      {"a child is flagged and passed over", "standard", verdict("exact", "Shows a child crying in a hospital"), false,
       "", ""},
  };
  for (const auto& c : cases) {
    FakeMatcher m;
    m.frames_say = [&](const std::vector<std::string>&, const std::string& against) {
      EXPECT_EQ(against, "Race track crowds");
      return c.frames;
    };
    Json general = with(with(clip("track", "twelve.mp4", verdict("exact")), "broll", true), "broll_check", "Race track crowds");
    auto p = pick_of({general});
    p.subject_id = car.id;
    const auto shots = plan_shots_accurate(m, p, 4.0, 5.0, nullptr, ctx({car}, false, true, c.level), "The Camaro.");
    EXPECT_EQ(!shots.empty() && shots[0].kind == "video", c.plays) << c.what;
    if (c.plays) {
      EXPECT_EQ(level_of(shots[0].match), c.match_level) << c.what;
      EXPECT_EQ(reason_of(shots[0].match), "General footage. A race track") << c.what;
    }
    if (c.error.empty()) {
      EXPECT_TRUE(m.errors.empty()) << c.what;
    } else {
      ASSERT_EQ(m.errors.size(), 1u) << c.what;
      EXPECT_EQ(m.errors[0]["message"], c.error) << c.what;
    }
    EXPECT_EQ(m.flags.size(), c.what.find("child") != std::string::npos ? 1u : 0u) << c.what;
    EXPECT_DOUBLE_EQ(total(shots), 4.0) << c.what;
  }
}

TEST_F(Accurate, ALateStillCheckAndTheCustomersPicks) {
  // On a line about a general kind of thing, stills nobody judged yet may still come up.
  const auto tractor = subject("Farm tractor", "generic");
  FakeMatcher m;
  m.grades["late"] = verdict("exact", "It is a tractor");
  auto p = pick_of({still("never", "still1.png"), still("late", "still0.png")});
  p.subject_id = tractor.id;
  Json mine = clip("mine", "four.mp4");
  p.pinned = {mine};
  const auto shots = plan_shots_accurate(m, p, 9.0, 5.0, nullptr, ctx({tractor}, false, true), "The tractor.");
  // The pick plays first, unchecked, as the customer's; the unjudged stills are checked in turn.
  ASSERT_GE(shots.size(), 2u);
  EXPECT_EQ(text_of(shots[0].cand, "asset_id"), "mine");
  EXPECT_EQ(shots[0].match, verdict("user", "You picked this"));
  EXPECT_TRUE(m.frame_checks.empty());
  EXPECT_EQ(m.verified, (std::vector<std::string>{"never", "late"}));
  EXPECT_EQ(text_of(shots[1].cand, "asset_id"), "late");
  EXPECT_EQ(level_of(p.alternates[0]["match"]), "exact");
  for (const auto& s : shots) EXPECT_NE(text_of(s.cand, "asset_id"), "never");
  EXPECT_DOUBLE_EQ(total(shots), 9.0);
}

TEST_F(Accurate, AClipIsSlowedOverAShortRemainderButNeverPlaysPastItsFootage) {
  struct Case {
    std::string file;
    double footage, length, first, speed;
  } cases[] = {
      {"four.mp4", 4.0, 4.8, 4.8, 4.0 / 4.8},  // slowed over the rest of the line
      {"four.mp4", 4.0, 5.5, 3.5, 1.0},        // cut short to leave room for one more shot
      // Too short a remainder to slow over: the rest is covered by something else, not by
      // playing on past the clip's end.
      {"short.mp4", 2.4, 3.3, 2.4, 1.0},
  };
  for (const auto& c : cases) {
    FakeMatcher m;
    auto p = pick_of({clip("c", c.file, verdict("exact")), still("s", "still0.png", verdict("exact"))});
    if (c.file == "short.mp4") p = pick_of({clip("c", c.file, verdict("exact"))});
    const auto shots = plan_shots_accurate(m, p, c.length, 7.0, nullptr, ctx());
    ASSERT_FALSE(shots.empty());
    EXPECT_EQ(text_of(shots[0].cand, "asset_id"), "c");
    EXPECT_NEAR(shots[0].duration, c.first, 1e-9) << c.length;
    EXPECT_NEAR(shots[0].speed, c.speed, 1e-9) << c.length;
    EXPECT_LE(shots[0].duration * shots[0].speed, c.footage + 1e-6) << c.length;
    EXPECT_DOUBLE_EQ(total(shots), c.length);
  }
}

TEST_F(Accurate, ANamedSubjectWithoutFootageGetsItsSpecCard) {
  auto mara = subject("Mara Quell", "person");
  mara.attributes = Json{{"role", "test pilot"}};
  FakeMatcher m;
  auto p = pick_of({});
  p.subject_id = mara.id;
  const auto shots = plan_shots_accurate(m, p, 6.0, 7.0, nullptr, ctx({mara}), "Mara Quell flew it. Then she landed.");
  ASSERT_EQ(shots.size(), 1u);
  const Shot& s = shots[0];
  EXPECT_EQ(s.kind, "image");
  EXPECT_EQ(s.subject_id, "mara-quell");
  EXPECT_EQ(s.width, 1920);
  EXPECT_EQ(s.height, 1080);
  EXPECT_EQ(s.match, verdict("card", "Spec card with facts from the script"));
  EXPECT_EQ(s.cand["card_subject"], "mara-quell");
  EXPECT_EQ(s.cand["title"], "Spec card: Mara Quell");
  // Drawn with the person's role, never a claim of the line.
  const std::string key = subjects::card_key("Mara Quell", {"Test pilot"}, 1920, 1080, subjects::default_palette(),
                                             subjects::default_fonts(), "bar");
  EXPECT_EQ(s.asset, "pramble:card-" + key);
  EXPECT_EQ(s.cand["asset_id"], "card-" + key);
  EXPECT_TRUE(std::filesystem::exists(project.resolve(s.asset)));

  // A card option of another subject plays as that subject's card.
  const auto engine = subject("V8 engine", "part");
  auto q = pick_of({Json{{"source", "pramble"}, {"asset_id", "card:v8-engine"}, {"kind", "image"}, {"card_subject", "v8-engine"}}});
  q.subject_id = mara.id;
  const auto cards = plan_shots_accurate(m, q, 5.0, 7.0, nullptr, ctx({mara, engine}), "The engine.");
  ASSERT_EQ(cards.size(), 1u);
  EXPECT_EQ(cards[0].subject_id, "v8-engine");
  EXPECT_TRUE(q.gap);
}

TEST_F(Accurate, CardMakersNameTheirSubject) {
  BuildOptions o;
  const auto make = name_card_maker(project, o, "Mara Quell built it. Nobody else could.");
  const Shot card = make("Mara Quell", 3.0);
  EXPECT_EQ(card.kind, "image");
  EXPECT_EQ(card.width, 1920);
  EXPECT_EQ(card.height, 1080);
  EXPECT_EQ(card.subject_id, "");
  EXPECT_EQ(card.cand["title"], "Name card: Mara Quell");
  EXPECT_EQ(card.cand["name_card"], "Mara Quell");
  EXPECT_EQ(reason_of(card.match), "No real photo of Mara Quell was found: a name card");
  // A person without a role shows no facts; the line is the beat's first sentence only.
  EXPECT_EQ(card.asset, "pramble:card-" + subjects::card_key("Mara Quell", {}, 1920, 1080, subjects::default_palette(),
                                                            subjects::default_fonts(), "bar"));
  EXPECT_EQ(project.ledger()["assets"][card.asset]["license"], "generated");

  // A generic subject without facts keeps its name only on a line that names it.
  const auto tractor = subject("Farm tractor", "generic");
  const Ctx c = ctx({tractor});
  EXPECT_EQ(card_shot(c, &tractor, "A FARM TRACTOR pulls the plough.", 2.0).cand["title"], "Spec card: Farm tractor");
  const Shot unnamed = card_shot(c, &tractor, "The field waits.", 2.0);
  EXPECT_EQ(unnamed.cand["title"], "Spec card: ");
  EXPECT_EQ(unnamed.subject_id, "farm-tractor");
  const Shot untitled = card_shot(c, nullptr, "", 2.0);
  EXPECT_EQ(untitled.cand["card_subject"], "untitled");
  EXPECT_EQ(untitled.cand["title"], "Spec card: ");
}

TEST_F(Accurate, ADamagedClipIsDroppedAndCancellingEndsThePlanningAtOnce) {
  {
    FakeMatcher m;
    auto p = pick_of({clip("bad", "broken.mp4", verdict("exact")), clip("good", "twelve.mp4", verdict("exact"))});
    const auto shots = plan_shots_accurate(m, p, 5.0, 7.0, nullptr, ctx());
    ASSERT_EQ(m.errors.size(), 1u);
    EXPECT_EQ(m.errors[0]["asset"], "bad");
    EXPECT_EQ(text_of(shots[0].cand, "asset_id"), "good");
    EXPECT_DOUBLE_EQ(total(shots), 5.0);
  }
  class Cancelling : public FakeMatcher {
   public:
    Moment fetch_clip(const Json&, double) override { throw base::Cancelled(); }
  };
  {
    Cancelling m;
    auto p = pick_of({clip("a", "twelve.mp4", verdict("exact")), still("s", "still0.png", verdict("exact"))});
    EXPECT_THROW(plan_shots_accurate(m, p, 5.0, 7.0, nullptr, ctx()), base::Cancelled);
    EXPECT_TRUE(m.errors.empty());
    EXPECT_EQ(m.fetches, 0);  // the still after it was never fetched
  }
  {
    FakeMatcher m;
    m.frames_say = [](const std::vector<std::string>&, const std::string&) -> Json { throw base::Cancelled(); };
    auto p = pick_of({clip("a", "twelve.mp4", verdict("exact"))});
    EXPECT_THROW(plan_shots_accurate(m, p, 5.0, 7.0, nullptr, ctx({}, true, true)), base::Cancelled);
    EXPECT_TRUE(m.errors.empty());
  }
}

TEST_F(Accurate, TwoHundredBeatsStayOnTheirLines) {
  FakeMatcher m;
  Uses uses;
  const Ctx c = ctx({}, false);
  // Awkward lengths as narration gives them, and now and then a long line that runs into the
  // eight-shot stop.
  const std::vector<double> lengths{2.3337, 3.0049, 61.777, 5.5555, 2.1234, 2.9999, 9.3333, 3.0101};
  double line_start = 0.0, picture_at = 0.0;
  for (int beat = 0; beat < 200; ++beat) {
    const double length = lengths[beat % lengths.size()];
    std::vector<Json> options{still("s" + std::to_string(beat), "still" + std::to_string(beat % 4) + ".png", verdict("exact"))};
    if (beat % 5 == 0) options.insert(options.begin(), clip("c" + std::to_string(beat), "long.mp4", verdict("close")));
    auto p = pick_of(options);
    uses.now = line_start;
    const auto shots = plan_shots_accurate(m, p, length, 3.0, &uses, c, "A line.");
    EXPECT_NEAR(picture_at, line_start, 1e-6) << "beat " << beat;
    EXPECT_NEAR(total(shots), length, 1e-9) << "beat " << beat;
    for (const auto& s : shots)
      if (s.kind == "video") {
        EXPECT_LE(s.duration * s.speed, s.avail + 1e-6) << "beat " << beat;
      }
    picture_at += total(shots);
    line_start += length;
  }
  EXPECT_NEAR(picture_at, line_start, 1e-6);
}

}  // namespace
}  // namespace kestrio::durvex::build
