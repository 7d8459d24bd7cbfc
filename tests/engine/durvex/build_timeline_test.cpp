#include "durvex/build_timeline.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/errors.hpp"
#include "durvex/build_settings.hpp"

namespace kestrio::durvex::build {
namespace {

Voiced line(const std::string& id, const std::string& section, double start, double duration, bool words = true) {
  Voiced v;
  v.beat.id = id;
  v.beat.section = section;
  v.beat.text = "Line " + id + ".";
  v.path = "/p/voice/" + id + ".wav";
  v.start = start;
  v.duration = duration;
  if (words) v.words = {{"Line", start + 0.1, start + 0.4}, {id, start + 0.5, start + duration - 0.1}};
  return v;
}

Shot clip(const std::string& asset, double d, int w = 1920, int h = 1080, const std::string& look = "") {
  Shot s(Json{{"source", "pexels"}, {"asset_id", asset}}, "pexels:" + asset, "video", d);
  s.width = w;
  s.height = h;
  if (!look.empty()) s.cand["shot"] = {{"look", look}};
  return s;
}

Shot photo(const std::string& asset, double d) {
  Shot s(Json{{"source", "pexels"}, {"asset_id", asset}}, "pexels:" + asset, "image", d);
  s.width = 1600;
  s.height = 900;
  return s;
}

Shot card(const std::string& name, double d) { return Shot(Json{{"card_subject", true}}, "pramble:card-" + name, "image", d); }

BuildOptions opts(const std::string& aspect = "16:9", bool captions = false) {
  BuildOptions o;
  o.aspect = aspect;
  o.captions = captions;
  return o;
}

TEST(TimelineFromPicks, FitsSpeedsAndTheTail) {
  struct Case {
    std::string aspect;
    int w, h;
    double speed;
    std::string fit;
    bool has_speed;
  } cases[] = {
      {"16:9", 4, 3, 1.0, "blur", false},  // 0.444 apart
      {"16:9", 3, 2, 1.0, "cover", false},
      {"16:9", 185, 100, 1.0005, "cover", false},
      {"9:16", 1920, 1080, 0.95, "blur", true},
      {"16:9", 1920, 0, 1.0, "cover", false},  // unknown shape counts as 16:9
      {"1:1", 0, 0, 1.0, "blur", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.aspect + " " + std::to_string(c.w) + "x" + std::to_string(c.h));
    Shot s = clip("1", 3.0, c.w, c.h);
    s.speed = c.speed;
    const auto tl = timeline({line("b1", "", 0, 3.0)}, {{s}}, opts(c.aspect), std::nullopt, 3.3, 7);
    ASSERT_EQ(tl.tracks.video.size(), 1u);
    EXPECT_EQ(tl.tracks.video[0].fit, c.fit);
    EXPECT_EQ(tl.tracks.video[0].speed, c.has_speed ? 0.95 : 1.0);
    EXPECT_EQ(tl.tracks.video[0].end, 3.3) << "the last picture runs to the end";
    EXPECT_FALSE(tl.tracks.video[0].loop);
  }
}

TEST(TimelineFromPicks, SectionChangesFadeWhereThereIsRoomAndCardsDip) {
  const Rhythm rh = rhythm(11);
  const auto tl = timeline({line("b1", "A", 0, 9), line("b2", "B", 9, 9), line("b3", "C", 18, 4)},
                           {{clip("1", 4), card("x", 5)}, {card("y", 5), clip("2", 1.0)}, {clip("3", 4)}}, opts(), std::nullopt,
                           22, 11);
  const auto& v = tl.tracks.video;
  ASSERT_EQ(v.size(), 5u);
  EXPECT_EQ(v[0].transition_in.type, "cut") << "the first shot never fades";
  // b2 opens section B: card after card dips, whatever the project's style.
  EXPECT_EQ(v[2].transition_in.type, "fade");
  EXPECT_EQ(v[2].transition_in.style, "dip");
  EXPECT_DOUBLE_EQ(v[2].transition_in.duration, rh.fade);
  EXPECT_DOUBLE_EQ(v[1].end, base::round_half_even(9 + rh.fade / 2, 3));
  EXPECT_DOUBLE_EQ(v[2].start, base::round_half_even(9 - rh.fade / 2, 3));
  // b3 opens section C after a 1 s clip: no room, it cuts; the next shot starts where it would have.
  EXPECT_EQ(v[4].transition_in.type, "cut");
  EXPECT_DOUBLE_EQ(v[4].start, 15.0);
  EXPECT_EQ(v[1].motion.end_zoom, 1.03);
  EXPECT_EQ(v[1].motion.type, "kenburns");
}

TEST(TimelineFromPicks, LooksDissolveAndColourNeverFadesOut) {
  const auto tl = timeline({line("b1", "", 0, 12)},
                           {{clip("1", 3, 1920, 1080, "warm"), clip("2", 3, 1920, 1080, "cold"), clip("3", 0.8, 1920, 1080, "warm"),
                             Shot(nullptr, "", "color", 2), clip("4", 3.2, 1920, 1080, "cold")}},
                           opts(), std::nullopt, 12, 1);
  const auto& v = tl.tracks.video;
  EXPECT_EQ(v[1].transition_in.type, "fade");
  EXPECT_EQ(v[1].transition_in.style, "dissolve");
  EXPECT_DOUBLE_EQ(v[1].transition_in.duration, LOOK_FADE);
  EXPECT_EQ(v[2].transition_in.type, "cut") << "0.8 s is too short for a 0.4 s fade";
  EXPECT_EQ(v[3].color, FILLER_COLOR);
  EXPECT_EQ(v[4].transition_in.type, "cut") << "the colour shot broke the look comparison";
}

TEST(TimelineFromPicks, PhotosTakeTheMovesInTurnAndNeverRepeatOnOneAsset) {
  const Rhythm rh = rhythm(5);
  std::vector<Shot> shots;
  for (const char* a : {"a", "b", "c", "d", "e", "a", "f"}) shots.push_back(photo(a, 2));
  Shot still = clip("s", 2);
  still.static_ = true;
  shots.push_back(still);
  Shot detail = photo("g", 8);
  detail.detail = true;
  shots.push_back(detail);
  const auto tl = timeline({line("b1", "", 0, 18)}, {shots}, opts(), std::nullopt, 18, 5);
  const auto& v = tl.tracks.video;
  auto move = [&](std::size_t p, double secs) { return kb_move(rh.moves[p], secs); };
  EXPECT_DOUBLE_EQ(v[0].motion.end_zoom, move(0, 2).at("end_zoom"));
  EXPECT_TRUE(v[0].motion.depth);
  // "a" comes back when the turn has come round to move 0, its last one: it takes move 1.
  EXPECT_DOUBLE_EQ(v[5].motion.end_zoom, move(1, 2).at("end_zoom"));
  EXPECT_DOUBLE_EQ(v[6].motion.end_zoom, move(2, 2).at("end_zoom"));
  EXPECT_FALSE(v[7].motion.depth) << "a still clip moves flat";
  EXPECT_DOUBLE_EQ(v[8].motion.start_zoom, 1.44);
  EXPECT_DOUBLE_EQ(v[8].motion.end_zoom, 1.72);
  EXPECT_EQ(v[8].speed, 1.0);
}

TEST(TimelineFromPicks, TracksBeatsCaptionsAndMusic) {
  const auto tl = timeline({line("b1", "", 0, 2.5), line("b2", "", 2.5, 2.0, false), line("b3", "", 4.5, 1.0)},
                           {{clip("1", 2.5)}, {}, {clip("2", 3.0)}}, opts("9:16", false), std::string("music:calm"), 6.7, 3);
  EXPECT_EQ(tl.tracks.voice.size(), 3u);
  EXPECT_EQ(tl.tracks.voice[1].id, "vo-b2");
  ASSERT_EQ(tl.tracks.captions.size(), 2u) << "a line without words has no caption";
  EXPECT_EQ(tl.tracks.captions[1].id, "cap-b3");
  EXPECT_EQ(tl.tracks.video.size(), 2u) << "a line with no shots has no picture";
  EXPECT_EQ(tl.tracks.video[1].id, "b3-0");
  EXPECT_EQ(tl.beats.size(), 3u);
  EXPECT_EQ(tl.beats[2], Json({{"id", "b3"}, {"start", 4.5}, {"end", 5.5}, {"text", "Line b3."}}));
  ASSERT_EQ(tl.tracks.music.size(), 1u);
  EXPECT_EQ(tl.tracks.music[0].end, 6.7);
  EXPECT_TRUE(tl.tracks.music[0].loop);
  EXPECT_FALSE(tl.caption_style.enabled);
  EXPECT_EQ(tl.canvas.width, 1080);

  const auto again = timeline({line("b1", "", 0, 2.5), line("b2", "", 2.5, 2.0, false), line("b3", "", 4.5, 1.0)},
                              {{clip("1", 2.5)}, {}, {clip("2", 3.0)}}, opts("9:16", false), std::string("music:calm"), 6.7, 3);
  EXPECT_EQ(again.dump(), tl.dump()) << "the same inputs give the same timeline";
}

TEST(TimelineFromPicks, FlashesAreFoldedIntoTheShotBefore) {
  const auto tl = timeline({line("b1", "", 0, 5)}, {{clip("1", 3), clip("2", 0.2), clip("3", 1.8)}}, opts(), std::nullopt, 5, 1);
  ASSERT_EQ(tl.tracks.video.size(), 2u);
  EXPECT_EQ(tl.tracks.video[0].id, "b1-0");
  EXPECT_DOUBLE_EQ(tl.tracks.video[0].end, 3.2);
}

TEST(TimelineFromPicks, APictureWithoutItsAssetIsRefused) {
  Shot lost = clip("1", 2);
  lost.asset = "";
  EXPECT_THROW(timeline({line("b1", "", 0, 2)}, {{lost}}, opts(), std::nullopt, 2, 1), base::ValueError);
}

}  // namespace
}  // namespace kestrio::durvex::build
