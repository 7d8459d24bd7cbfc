#include "durvex/shots_fill.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/errors.hpp"
#include "core/library.hpp"
#include "providers/stock_footage/my_media.hpp"
#include "engine/durvex/shots_fixture.hpp"
#include "support/env.hpp"
#include "support/media.hpp"
#include "support/temp_dir.hpp"

namespace kestrio::durvex::build {
namespace {

using Lines = std::vector<std::vector<Shot>>;
using test::FakeMatcher;

Json stock(const std::string& id, const std::string& kind = "video") {
  return Json{{"source", "pexels"}, {"asset_id", id}, {"kind", kind}};
}

Shot clip(const std::string& id, double duration, double source_in = 0, double avail = 0, Json cand = nullptr) {
  Shot s(cand.is_null() ? stock(id) : std::move(cand), "pexels:" + id, "video", duration);
  s.source_in = source_in;
  s.avail = avail > 0 ? avail : duration;
  return s;
}

Shot photo(const std::string& id, double duration) {
  Shot s(stock(id, "image"), "pexels:" + id, "image", duration);
  return s;
}

Shot hole(double duration) { return Shot(nullptr, "", "color", duration); }

Shot drawn(std::size_t line, double seconds) {
  Shot s(Json{{"source", "pramble"}, {"asset_id", "card-" + std::to_string(line)}, {"kind", "graphic"}}, "", "graphic",
         seconds);
  s.graphic = Json{{"duration", seconds}};
  return s;
}

// Every line's shots in one list, in play order.
std::vector<Shot> flat(const Lines& lines) {
  std::vector<Shot> out;
  for (const auto& line : lines) out.insert(out.end(), line.begin(), line.end());
  return out;
}

double length(const Lines& lines) { return test::total(flat(lines)); }

int holes(const Lines& lines) {
  int n = 0;
  for (const Shot& s : flat(lines)) n += s.kind == "color" && s.duration > 0 ? 1 : 0;
  return n;
}

int sum(const std::map<std::string, int>& stats) {
  int n = 0;
  for (const auto& [key, count] : stats) n += count;
  return n;
}

TEST(FillGaps, SliversAreClosedByTheShotBeforeOrAfter) {
  struct Case {
    const char* what;
    Lines lines;
    std::vector<double> after;  // every shot's length afterwards, in play order
  };
  const Case cases[] = {
      {"a clip before takes it", {{clip("a", 5)}, {hole(0.05)}, {clip("b", 5)}}, {5.05, 0, 5}},
      {"the first shot: the shot after takes it", {{hole(0)}, {clip("b", 5)}}, {0, 5}},
      {"a photo before: the clip after takes it", {{photo("p", 4), hole(0.04), clip("b", 3)}}, {4, 0, 3.04}},
      {"last, after a photo: nobody takes it", {{photo("p", 4)}, {hole(0.04)}}, {4, 0}},
      {"a flash before is passed over", {{clip("a", 5), clip("c", 0.04), hole(0.05)}}, {5.05, 0.04, 0}},
  };
  for (const Case& c : cases) {
    Lines lines = c.lines;
    Uses uses;
    EXPECT_EQ(fill_gaps(lines, &uses), 1) << c.what;
    const auto got = flat(lines);
    ASSERT_EQ(got.size(), c.after.size()) << c.what;
    for (std::size_t k = 0; k < got.size(); ++k) EXPECT_NEAR(got[k].duration, c.after[k], 1e-9) << c.what << " " << k;
    EXPECT_EQ(uses.fill_stats.at("on"), 1) << c.what;
    EXPECT_EQ(sum(uses.fill_stats), 1) << c.what;
  }
}

TEST(FillGaps, TheShotBeforePlaysOnAsFarAsItsRunAndUnseenFootageAllow) {
  {  // a fresh run with room: the whole hole
    Lines lines{{clip("a", 5, 0, 20)}, {hole(3)}};
    Uses uses;
    EXPECT_EQ(fill_gaps(lines, &uses), 1);
    EXPECT_EQ(lines[0][0].duration, 8);
    EXPECT_EQ(lines[1][0].duration, 0);
    EXPECT_EQ(uses.fill_stats.at("on"), 1);
  }
  {  // ten seconds already played uncut: two more, the last second is covered another way
    Lines lines{{clip("a", 5, 0, 20), clip("a", 5, 5, 15)}, {hole(3)}};
    Uses uses;
    EXPECT_EQ(fill_gaps(lines, &uses), 1);
    EXPECT_EQ(lines[0][1].duration, 7);
    const Shot& rest = lines[1][0];
    EXPECT_EQ(rest.kind, "video");
    EXPECT_EQ(rest.duration, 1);
    EXPECT_EQ(rest.source_in, 12) << "repeated footage plays the donor's next seconds";
    EXPECT_EQ(uses.fill_stats.at("copied"), 1);
    EXPECT_EQ(uses.fill_stats.at("on"), 0);
    EXPECT_NEAR(length(lines), 13, 1e-9);
  }
  {  // the seconds after the shot are on screen later: the play-on shortens in half seconds
    Lines lines{{clip("a", 5, 0, 20)}, {hole(3)}, {clip("a", 2, 6, 14)}};
    fill_gaps(lines);
    EXPECT_EQ(lines[0][0].duration, 6);
    EXPECT_NEAR(length(lines), 10, 1e-9);
  }
  {  // a clip that barely moves does not play on; a photo neither
    Shot still = clip("a", 5, 0, 20);
    still.static_ = true;
    for (const Shot& before : {still, photo("p", 5)}) {
      Lines lines{{before}, {hole(3)}};
      fill_gaps(lines);
      EXPECT_EQ(lines[0][0].duration, 5) << before.kind;
      EXPECT_EQ(lines[1][0].duration, 3) << before.kind;
    }
  }
}

TEST(FillGaps, DonorsGiveTheirUnseenSecondsLeastUsedFirst) {
  // d plays 0-4 s of its file, and 5-11 s far later; the hole sits 40 s after the first.
  Lines lines{{clip("d", 4, 0, 30)}, {photo("p", 40)}, {hole(3)}, {photo("q", 40)}, {clip("d", 6, 5, 20)}};
  Uses uses;
  EXPECT_EQ(fill_gaps(lines, &uses), 1);
  const Shot& got = lines[2][0];
  EXPECT_EQ(got.asset, "pexels:d");
  EXPECT_EQ(got.source_in, 12) << "past the used stretch 5-11 s plus a second";
  EXPECT_EQ(got.avail, 18);
  EXPECT_EQ(uses.fill_stats.at("fresh"), 1);
  EXPECT_EQ(uses.get("pexels:d"), 1);

  // Too little left after the leap: the next donor. Played once each, e and f come after d, and of
  // the two the one with fewer seconds on screen first.
  Lines two{{clip("d", 4, 0, 14)}, {photo("p", 40)}, {hole(3)}, {photo("q", 40)},
            {clip("d", 6, 5, 6), clip("e", 4, 0, 30), clip("f", 2, 0, 30)}};
  Uses once;
  once.add("pexels:e");
  once.add("pexels:f");
  EXPECT_EQ(fill_gaps(two, &once), 1);
  EXPECT_EQ(two[2][0].asset, "pexels:f");
  EXPECT_EQ(two[2][0].source_in, 3) << "its stretch 0-2 s plus a second";
}

TEST(FillGaps, CheckedClipsRepeatTheirMomentWithACardFunctionAndTheNextSecondsWithout) {
  Json checked = stock("v");
  checked["check"] = {{"verdict", "right"}};
  const auto make = [&] { return Lines{{clip("v", 5, 0, 9, checked)}, {photo("p", 40)}, {hole(4)}}; };

  Lines with = make();
  Uses uses;
  EXPECT_EQ(fill_gaps(with, &uses, nullptr, {}, {}, {}, drawn), 1);
  EXPECT_EQ(with[2][0].asset, "pexels:v");
  EXPECT_EQ(with[2][0].source_in, 0);
  EXPECT_EQ(uses.fill_stats.at("copied"), 1);

  Lines without = make();
  EXPECT_EQ(fill_gaps(without), 1);
  EXPECT_EQ(without[2][0].source_in, 5);

  Lines used_up = make();
  Uses full;
  full.add("pexels:v");
  full.add("pexels:v");
  EXPECT_EQ(fill_gaps(used_up, &full, nullptr, {}, {}, {}, drawn), 1);
  EXPECT_EQ(used_up[2][0].kind, "graphic") << "a clip played twice is not repeated: a card instead";
  EXPECT_EQ(full.fill_stats.at("cards"), 1);
}

TEST(FillGaps, CardsKeepToOnePerNinetySecondsAndNeverTakeLongHoles) {
  struct Case {
    const char* what;
    Lines lines;
    int cards, copied, on;
  };
  const Case cases[] = {
      {"100 s: one card", {{photo("p", 47), hole(3)}, {photo("q", 47), hole(3)}}, 1, 1, 0},
      {"400 s: four cards",
       {{photo("p", 77), hole(3)}, {photo("q", 77), hole(3)}, {photo("r", 77), hole(3)}, {photo("s", 77), hole(3)},
        {photo("t", 77), hole(3)}},
       4, 1, 0},
      {"6.5 s is too long for a card", {{photo("p", 40), hole(6.5)}}, 0, 1, 0},
      {"short with nothing before: a card past the budget", {{hole(3), hole(1.5)}, {photo("p", 47)}, {photo("q", 47)}}, 2, 0, 0},
      {"short after a photo: the photo holds", {{photo("p", 47), hole(3)}, {photo("q", 47), hole(1.5)}}, 1, 0, 1},
  };
  for (const Case& c : cases) {
    Lines lines = c.lines;
    const double before = length(lines);
    Uses uses;
    const int filled = fill_gaps(lines, &uses, nullptr, {}, {}, {}, drawn);
    EXPECT_EQ(uses.fill_stats.at("cards"), c.cards) << c.what;
    EXPECT_EQ(uses.fill_stats.at("copied"), c.copied) << c.what;
    EXPECT_EQ(uses.fill_stats.at("on"), c.on) << c.what;
    EXPECT_EQ(filled, sum(uses.fill_stats)) << c.what;
    EXPECT_EQ(holes(lines), 0) << c.what;
    EXPECT_NEAR(length(lines), before, 1e-9) << c.what;
  }
}

TEST(FillGaps, AFailingCardFallsBackToTheOldWay) {
  Lines lines{{photo("p", 40)}, {hole(3)}};
  Uses uses;
  const FillCard broken = [](std::size_t, double) -> Shot { throw base::RuntimeError("no card today"); };
  EXPECT_EQ(fill_gaps(lines, &uses, nullptr, {}, {}, {}, broken), 1);
  EXPECT_EQ(lines[1][0].asset, "pexels:p");
  EXPECT_EQ(lines[1][0].kind, "image");
  EXPECT_EQ(uses.fill_stats.at("cards"), 0);
  EXPECT_EQ(uses.fill_stats.at("copied"), 1);
}

TEST(FillGaps, TheOldWayRepeatsTheLeastUsedWhenEverythingIsUsedUp) {
  Lines lines{{photo("a", 5), photo("b", 5)}, {hole(3)}};
  Uses uses;
  for (int n = 0; n < 3; ++n) uses.add("pexels:b");
  for (int n = 0; n < 2; ++n) uses.add("pexels:a");
  EXPECT_EQ(fill_gaps(lines, &uses), 1);
  EXPECT_EQ(lines[1][0].asset, "pexels:a") << "the nearest would be b, but a is used less";
  EXPECT_EQ(uses.forced, 1);
  EXPECT_EQ(uses.get("pexels:a"), 3);

  // Footage that fits the line wins over nearer footage that doesn't; with nothing on screen the
  // hole stays.
  Lines picky{{photo("a", 5), photo("b", 5)}, {hole(3)}};
  const FillFits only_a = [](std::size_t, const Json& c) { return c.value("asset_id", "") == "a"; };
  EXPECT_EQ(fill_gaps(picky, nullptr, nullptr, {}, {}, only_a), 1);
  EXPECT_EQ(picky[1][0].asset, "pexels:a");

  Lines empty{{hole(3)}, {hole(0.02)}};
  EXPECT_EQ(fill_gaps(empty), 1) << "only the flash is closed";
  EXPECT_EQ(empty[0][0].kind, "color");
  EXPECT_EQ(empty[0][0].duration, 3);
}

TEST(FillGaps, Notes) {
  EXPECT_EQ(fill_note(1, {{"on", 1}}),
            "1 shot had no footage of their own: 1 let the shot before play on, 0 took unused footage, 0 became a "
            "card with the line's words, 0 reused earlier footage");
  EXPECT_EQ(fill_note(4, {{"on", 1}, {"fresh", 1}, {"cards", 1}, {"copied", 1}}),
            "4 shots had no footage of their own: 1 let the shot before play on, 1 took unused footage, 1 became a "
            "card with the line's words, 1 reused earlier footage");
}

// ---- Unseen footage of the nearby lines, fetched from generated clips ----

class NearbyFootage : public ::testing::Test {
 protected:
  static inline kestrio::testing::TempDir* dir_ = nullptr;
  static void SetUpTestSuite() {
    dir_ = new kestrio::testing::TempDir("kestrio-fill");
    for (const char* name : {"long.mp4", "other.mp4"})
      kestrio::testing::make_media(*dir_ / name, {"-f", "lavfi", "-i", "testsrc2=s=160x90:r=25:d=20", "-pix_fmt", "yuv420p"});
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static Json option(const std::string& id, const std::string& file, const std::string& kind = "video",
                     const std::string& source = "pexels") {
    Json c = test::cand(id, kind, (*dir_ / file).string(), source);
    c["width"] = 160;
    c["height"] = 90;
    return c;
  }
};

TEST_F(NearbyFootage, TheFirstOptionThatPassesEveryTestFillsTheHole) {
  FakeMatcher m;
  // Line 1 is the hole's own line; line 0 lends too, but after it.
  std::vector<std::vector<Json>> pool(6);
  pool[0] = {option("elsewhere", "other.mp4")};
  pool[1] = {Json(),
             option("pic", "long.mp4", "image"),
             option("page", "long.mp4", "video", "source_page"),
             option("x", "long.mp4"),  // on screen just before the hole: never fetched
             option("gone", "missing.mp4"),
             option("good", "long.mp4")};
  pool[5] = {option("far", "long.mp4")};
  Lines lines{{clip("x", 5, 0, 5)}, {hole(4)}};
  Uses uses;
  const FillFetch fetch = [&](const Json& c, double need) { return m.fetch_clip(c, need); };
  EXPECT_EQ(fill_gaps(lines, &uses, &pool, fetch), 1);
  const Shot& got = lines[1][0];
  EXPECT_EQ(got.asset, "pexels:good");
  EXPECT_EQ(got.kind, "video");
  EXPECT_EQ(got.duration, 4);
  EXPECT_EQ(got.width, 160);
  EXPECT_NEAR(got.avail, 20, 0.1);
  EXPECT_EQ(m.fetches, 2) << "the missing file, then the good one";
  EXPECT_EQ(uses.fill_stats.at("fresh"), 1);
  EXPECT_EQ(uses.get("pexels:good"), 1);

  // Asked for more only once per hole, and its maps come after the nearby options.
  int asked = 0;
  const FillMore more = [&](std::size_t line) {
    ++asked;
    EXPECT_EQ(line, 1u);
    return std::vector<Json>{option("more", "other.mp4")};
  };
  const FillFits not_good = [](std::size_t, const Json& c) { return c.value("asset_id", "") != "good"; };
  Lines again{{clip("x", 5, 0, 5)}, {hole(4)}};
  EXPECT_EQ(fill_gaps(again, nullptr, &pool, fetch, more, not_good), 1);
  EXPECT_EQ(again[1][0].asset, "pexels:elsewhere") << "the line before lends before more is tried";
  EXPECT_EQ(asked, 1);

  pool[0].clear();
  Lines last{{clip("x", 5, 0, 5)}, {hole(4)}};
  EXPECT_EQ(fill_gaps(last, nullptr, &pool, fetch, more, not_good), 1);
  EXPECT_EQ(last[1][0].asset, "pexels:more") << "line 5 is too far away to lend";
}

// ---- What a hole may take ----

Json own(const std::string& id, const std::string& racing, const std::string& verdict = "") {
  Json c{{"source", "my_media"}, {"asset_id", id}, {"kind", "video"}};
  if (!racing.empty()) c["shot"] = {{"racing", racing}};
  if (!verdict.empty()) c["check"] = {{"verdict", verdict}};
  return c;
}

TEST(HoleChecks, FitsKeepsTheLinesRulesAndTheVideosKindOfRacing) {
  FakeMatcher m;
  std::vector<matcher::Pick> picks(2);
  picks[0].text = "The family moved to a farm";
  picks[1].text = "He took the car to the drag strip";
  const FillFits fits = fits_for(m, picks);
  Json wrong = own("w", "nascar/stock car", "right");
  wrong["match"] = {{"level", "wrong"}};
  struct Case {
    const char* what;
    std::string racing;  // the video's kind of racing
    Json c;
    bool farm, strip;
  };
  const Case cases[] = {
      {"stock footage", "nascar/stock car", stock("s"), true, true},
      {"judged wrong", "nascar/stock car", wrong, false, false},
      {"another kind, named by the line", "nascar/stock car", own("d", "drag racing"), false, true},
      {"another kind, approved", "nascar/stock car", own("d", "drag racing", "fits"), true, true},
      {"the video's kind", "nascar/stock car", own("n", "nascar/stock car"), true, true},
      {"street car", "nascar/stock car", own("c", "street car"), false, false},
      {"untagged", "nascar/stock car", own("u", ""), false, false},
      {"no kind of racing learned", "", own("d", "drag racing"), true, true},
  };
  for (const Case& c : cases) {
    m.racing = c.racing;
    EXPECT_EQ(fits(0, c.c), c.farm) << c.what;
    EXPECT_EQ(fits(1, c.c), c.strip) << c.what;
  }
}

TEST(HoleChecks, MoreSearchesTheCustomersTaggedShotsOncePerLine) {
  FakeMatcher m;
  m.source_list = {Json{{"id", "pexels"}}, Json{{"id", "my_media"}}};
  std::vector<matcher::Pick> picks(3);
  picks[0].text = "A quiet harbour";
  picks[0].queries = {"harbour", "boats", "pier", "sea", "gulls"};
  picks[1].text = "The night the lights went out";
  picks[2].text = "Race day";
  picks[2].queries = {"fails"};
  Json wrong = own("w", "none", "wrong");
  m.found["harbour"] = {own("h1", "none"), stock("s"), own("untagged", ""), wrong};
  m.found["boats"] = {own("h2", "none")};
  m.found["gulls"] = {own("h3", "none")};
  m.failing = {"fails"};
  const FillMore more = more_for(m, picks);

  const auto ids = [](const std::vector<Json>& cs) {
    std::vector<std::string> out;
    for (const Json& c : cs) out.push_back(c["asset_id"]);
    return out;
  };
  EXPECT_EQ(ids(more(0)), (std::vector<std::string>{"h1", "h2"}));
  ASSERT_EQ(m.searches.size(), 1u);
  EXPECT_EQ(m.searches[0].first, (std::vector<std::string>{"harbour", "boats", "pier"}));
  EXPECT_EQ(m.searches[0].second, 8);
  m.found["boats"].clear();
  EXPECT_EQ(ids(more(0)), (std::vector<std::string>{"h1", "h2"})) << "the first answer holds for the build";
  EXPECT_EQ(m.searches.size(), 1u);

  EXPECT_TRUE(more(1).empty());
  EXPECT_EQ(m.searches.back().first, std::vector<std::string>{"The night the lights went out"});
  EXPECT_TRUE(more(2).empty()) << "a failed search is no results";

  FakeMatcher stock_only;
  EXPECT_TRUE(more_for(stock_only, picks)(0).empty());
  EXPECT_TRUE(stock_only.searches.empty());
}

TEST(HoleChecks, MoreAddsTheGeneralShotsOfTheVideosKindOfRacingOnce) {
  FakeMatcher m;
  m.source_list = {Json{{"id", "my_media"}}};
  m.racing = "nascar/stock car";
  std::vector<matcher::Pick> picks(2);
  picks[0].queries = {"pit stop"};
  picks[1].queries = {"victory lane"};
  m.found["pit stop"] = {own("p1", "nascar/stock car")};
  m.found["nascar cars racing on a track"] = {own("p1", "nascar/stock car"), own("g1", "nascar/stock car"),
                                              own("g2", "drag racing"), stock("g3"),
                                              own("g4", "nascar/stock car", "wrong")};
  Json judged = own("g5", "nascar/stock car");
  judged["match"] = {{"level", "wrong"}};
  m.found["nascar pit crew working on a race car"] = {judged};
  const FillMore more = more_for(m, picks);
  const auto ids = [](const std::vector<Json>& cs) {
    std::vector<std::string> out;
    for (const Json& c : cs) out.push_back(c["asset_id"]);
    return out;
  };
  EXPECT_EQ(ids(more(0)), (std::vector<std::string>{"p1", "g1", "g4"}));
  EXPECT_EQ(ids(more(1)), (std::vector<std::string>{"p1", "g1", "g4"}));
  ASSERT_EQ(m.searches.size(), 3u) << "two lines and one general search";
  EXPECT_EQ(m.searches[1].second, 12);
  EXPECT_EQ(m.searches[1].first.size(), 5u);
  EXPECT_EQ(m.searches[1].first[2], "crowd in the grandstands at a nascar race");
}

// ---- The customer's own videos, cut where the library found cuts ----

class FillOwnFootage : public ::testing::Test {
 protected:
  void SetUp() override {
    namespace lib = core::library;
    lib::set_media_tools({.probe = [](const std::string&) { return lib::ProbeFacts{30, 1920, 1080, false}; },
                          .run = [](const std::vector<std::string>& args) { std::ofstream(args.back()) << "jpeg"; }});
    lib::Embedder none;  // no picture-search model: items are indexed without frame vectors
    none.ready = [] { return false; };
    lib::set_embedder(none);
    const auto library = providers::stock_footage::MyMedia::lib();
    mid = library->import_paths({dir.write("clips/race.mov", "x").string()}, true).at(0);
    // Shots 0-10 s (untagged), 10-14 s (tagged), 14-14.8 s (a flash, untagged), 14.8-30 s (a watermark).
    library->index(mid, {}, std::vector<double>{10, 14, 14.8});
    library->save_shot_tags(mid, {{10, 14, {{"kind", "wide"}}}, {14.8, 30, {{"kind", "wide"}, {"watermark", true}}}}, 1);
  }
  void TearDown() override {
    core::library::set_media_tools({});
    core::library::set_embedder({});
  }
  Json mine() const { return Json{{"source", "my_media"}, {"asset_id", mid}, {"kind", "video"}}; }
  Shot own_clip(double source_in, double duration, double avail) const {
    Shot s(mine(), "my_media:" + mid, "video", duration);
    s.source_in = source_in;
    s.avail = avail;
    return s;
  }

  kestrio::testing::TempDir dir;
  kestrio::testing::ScopedEnv home{"HOME", (dir / "home").string()};
  kestrio::testing::ScopedEnv data{"PRAMBLE_DATA", (dir / "data").string()};
  std::string mid;
};

TEST_F(FillOwnFootage, TheLibrarysCutsBoundAFill) {
  using Bounds = std::optional<std::pair<double, double>>;
  Json picture = mine();
  picture["kind"] = "image";
  Json unknown = mine();
  unknown["asset_id"] = "not-in-the-library";
  const struct {
    const char* what;
    Json c;
    double at;
    Bounds want;
  } bounds[] = {
      {"inside a shot", mine(), 12, Bounds({10, 14})},
      {"a shot's first second", mine(), 10, Bounds({10, 14})},
      {"a hair before the next shot: still the first one", mine(), 9.97, Bounds({0, 10})},
      {"past the end", mine(), 30, std::nullopt},
      {"a stock clip", stock("s"), 12, std::nullopt},
      {"a picture", picture, 12, std::nullopt},
      {"not in the library", unknown, 12, std::nullopt},
  };
  for (const auto& c : bounds) EXPECT_EQ(own_shot_bounds(c.c, c.at), c.want) << c.what;

  const struct {
    const char* what;
    Json c;
    double start, need;
    bool clean;
  } runs[] = {
      {"a tagged shot", mine(), 10, 4, true},
      {"a tagged shot and an untagged flash", mine(), 11, 3.5, true},
      {"a long untagged shot", mine(), 8, 3, false},
      {"into a watermark", mine(), 12, 3, false},
      {"past the end of the file", mine(), 29, 2, false},
      {"a stock clip", stock("s"), 10, 4, false},
  };
  for (const auto& c : runs) EXPECT_EQ(own_clean_run(c.c, c.start, c.need), c.clean) << c.what;
}

TEST_F(FillOwnFootage, TheNextShotStartsEarlierOnlyBackToItsCut) {
  Lines lines{{photo("p", 5)}, {hole(3)}, {own_clip(12, 2, 18)}};
  EXPECT_EQ(fill_gaps(lines), 1);
  const Shot& next = lines[2][0];
  EXPECT_EQ(next.source_in, 10);
  EXPECT_EQ(next.duration, 4);
  EXPECT_EQ(next.avail, 20);
  EXPECT_EQ(lines[1][0].duration, 1) << "the last second is covered another way";
  EXPECT_NEAR(length(lines), 10, 1e-9);
}

TEST_F(FillOwnFootage, AStillClipPlaysOnThroughACleanStretchOfItsShot) {
  const struct {
    double hole;
    const char* remedy;
  } cases[] = {
      {1.5, "on"},
      {2.2, "on"},      // ends 0.2 s past the shot's cut at 14 s: close enough
      {2.5, "copied"},  // 0.5 s past it: the next shot of the old edit could show anything
      {3, "copied"},    // into the watermarked shot
  };
  for (const auto& c : cases) {
    Shot before = own_clip(10, 2, 2);
    before.static_ = true;
    Lines lines{{before}, {hole(c.hole)}};
    Uses uses;
    EXPECT_EQ(fill_gaps(lines, &uses), 1) << c.hole;
    EXPECT_EQ(uses.fill_stats.at(c.remedy), 1) << c.hole;
    if (std::string(c.remedy) == "on") {
      EXPECT_EQ(lines[1][0].source_in, 12);
      EXPECT_EQ(lines[1][0].avail, c.hole);
      EXPECT_EQ(lines[1][0].asset, before.asset);
    }
  }
}

}  // namespace
}  // namespace kestrio::durvex::build
