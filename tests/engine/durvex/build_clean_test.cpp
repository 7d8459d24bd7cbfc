#include "durvex/build_clean.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "support/media.hpp"
#include "support/temp_dir.hpp"

namespace kestrio::durvex::build {
namespace {

Shot shot(const std::string& kind, double duration, const std::string& asset = "pexels:1", Json cand = nullptr) {
  Shot s(std::move(cand), asset, kind, duration);
  return s;
}

TEST(TextCards, SpecCardsByCandidateOtherCardsByAssetKey) {
  struct Case {
    const char* what;
    Shot s;
    bool card;
    std::string key;
  };
  const Case cases[] = {
      {"card asset, no candidate", shot("image", 3, "pramble:card-ab12"), true, "pramble:card-ab12"},
      {"spec card, empty asset", shot("image", 3, "", {{"card_subject", "s1"}, {"title", "Spec card: X"}}), true, "s1"},
      {"name card", shot("image", 3, "pramble:card-c3", {{"name_card", "Ada"}, {"title", "Name card: Ada"}}), true, "Ada"},
      {"empty subject on stock", shot("image", 3, "pexels:9", {{"card_subject", ""}, {"title", "Beach"}}), false, "Beach"},
      {"capital prefix", shot("image", 3, "Pramble:card-1"), false, "Pramble:card-1"},
      {"prefix not first", shot("image", 3, "x:pramble:card-1"), false, "x:pramble:card-1"},
      {"video with card key", shot("video", 3, "pramble:card-v"), true, "pramble:card-v"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_card(c.s), c.card) << c.what;
    EXPECT_EQ(card_key(c.s), c.key) << c.what;
  }
}

// `dark` frames of 576 grey bytes: a dark frame is black, a bright one mid-grey.
std::string frames(const std::vector<bool>& dark) {
  std::string out;
  for (bool d : dark) out += std::string(576, d ? '\0' : '\x80');
  return out;
}

TEST(DarkClips, FramesAreJudgedByMeanAndPercentileAndTheStretchByShareOrRun) {
  // Mean exactly 18: not dark. Mean under 18 with the 98th percentile at 60: not dark; at 59: dark.
  std::string mean18(576, static_cast<char>(18));
  EXPECT_FALSE(detail::dark_frames(mean18));
  const auto spotted = [](int bright, unsigned char level) {
    std::string f(576, '\0');
    for (int i = 0; i < bright; ++i) f[static_cast<std::size_t>(i)] = static_cast<char>(level);
    return f;
  };
  EXPECT_FALSE(detail::dark_frames(spotted(12, 60)));
  EXPECT_TRUE(detail::dark_frames(spotted(12, 59)));
  EXPECT_FALSE(detail::dark_frames(spotted(12, 255))) << "12 white pixels reach index 564";
  EXPECT_TRUE(detail::dark_frames(spotted(11, 255)));
  EXPECT_TRUE(detail::dark_frames(std::string(1000, '\0'))) << "one whole frame, the rest dropped";
  EXPECT_FALSE(detail::dark_frames(std::string(575, '\0')));

  const std::vector<bool> four_apart = {false, false, true, false, false, true, false, false, true, true};
  const std::vector<bool> run_of_three = {false, false, true, true, true, false, false, false, false, false};
  const std::vector<bool> five = {true, false, true, false, true, false, true, false, true, false};
  EXPECT_FALSE(detail::dark_frames(frames(four_apart)));
  EXPECT_TRUE(detail::dark_frames(frames(run_of_three)));
  EXPECT_TRUE(detail::dark_frames(frames(five)));
}

TEST(DarkClips, TheUsedStretchIsMeasuredWithFfmpeg) {
  testing::TempDir tmp;
  // Two seconds of picture, then three of black.
  const auto clip = tmp.path() / "fade.mp4";
  testing::make_media(clip, {"-f", "lavfi", "-i", "testsrc=size=160x90:rate=10:duration=2", "-f", "lavfi", "-i",
                             "color=black:size=160x90:rate=10:duration=3", "-filter_complex",
                             "[0:v][1:v]concat=n=2:v=1:a=0", "-pix_fmt", "yuv420p"});
  EXPECT_FALSE(too_dark(clip.string(), 0, 2));
  EXPECT_TRUE(too_dark(clip.string(), 2.5, 2));
  EXPECT_FALSE(too_dark((tmp.path() / "missing.mp4").string(), 0, 2)) << "a failure counts as bright enough";
}

TEST(StillClips, ClipsThatBarelyMoveAreMarkedOncePerStretch) {
  std::vector<std::vector<Shot>> plan = {{shot("video", 3.99, "a"), shot("video", 4.0, "a"), shot("image", 9, "b")},
                                         {shot("video", 4.3, "c"), shot("video", 4.3, "c"), shot("video", 4.3, "c"),
                                          shot("video", 5, "bad"), shot("video", 5, "")}};
  plan[1][0].source_in = 12.004;
  plan[1][1].source_in = 12.001;
  plan[1][2].source_in = 12.01;
  std::vector<std::string> measured;
  const auto share = [&](const std::string& path, double start, double) {
    measured.push_back(path + "@" + std::to_string(start).substr(0, 6));
    return path == "/f/a" ? 0.7 : path == "/f/c" ? 0.95 : 0.69;
  };
  const auto resolve = [](const std::string& asset) -> std::string {
    if (asset == "bad") throw std::runtime_error("no file");
    return "/f/" + asset;
  };
  EXPECT_EQ(mark_still_clips(plan, resolve, share), 4);
  EXPECT_FALSE(plan[0][0].static_) << "under STILL_CHECK_MIN is never measured";
  EXPECT_TRUE(plan[0][1].static_) << "exactly 0.7 counts";
  EXPECT_TRUE(plan[1][0].static_ && plan[1][1].static_ && plan[1][2].static_);
  EXPECT_FALSE(plan[1][3].static_);
  EXPECT_EQ(measured, (std::vector<std::string>{"/f/a@0.0000", "/f/c@12.004", "/f/c@12.010"}));
}

TEST(LongStills, PhotosHeldLongPlayAsTwoMovesOnce) {
  Shot card = shot("image", 12, "pramble:card-1");
  Shot detail = shot("image", 12);
  detail.detail = true;
  std::vector<std::vector<Shot>> plan = {{shot("image", 8.0), shot("image", 8.2), card, shot("video", 20)},
                                         {shot("image", 20), detail, shot("graphic", 12, "")}};
  plan[0][1].source_in = 1.5;
  EXPECT_EQ(split_long_stills(plan), 2);
  ASSERT_EQ(plan[0].size(), 5u);
  EXPECT_DOUBLE_EQ(plan[0][1].duration, 4.1);
  EXPECT_FALSE(plan[0][1].detail);
  EXPECT_DOUBLE_EQ(plan[0][2].duration, 4.1);
  EXPECT_TRUE(plan[0][2].detail);
  EXPECT_EQ(plan[0][2].source_in, 1.5) << "every other field is copied";
  ASSERT_EQ(plan[1].size(), 4u);
  EXPECT_DOUBLE_EQ(plan[1][0].duration, 10);
  EXPECT_DOUBLE_EQ(plan[1][1].duration, 10);
  EXPECT_TRUE(plan[1][1].detail) << "within one call a photo is split once, though each half is still long";
}

Json item(const std::string& id, double start, double end, Json transition = nullptr, const std::string& kind = "video",
          double source_in = 5.0) {
  Json j = {{"id", id}, {"start", start}, {"end", end}, {"kind", kind}, {"source_in", source_in}};
  if (!transition.is_null()) j["transition_in"] = transition;
  return j;
}

std::vector<std::string> spans(const std::vector<Json>& items) {
  std::vector<std::string> out;
  for (const Json& i : items) {
    out.push_back(i["id"].get<std::string>() + " " + base::json_text(i["start"]) + "-" + base::json_text(i["end"]));
  }
  return out;
}

TEST(Slivers, FlashesFoldIntoTheirLine) {
  const Json fade = {{"type", "fade"}, {"duration", 0.3}};
  const Json cut = {{"type", "cut"}, {"duration", 0}};
  // Middle of its line with a cut: the one before plays on.
  EXPECT_EQ(spans(merge_slivers({item("b1-0", 0, 2), item("b1-1", 2, 2.4, cut), item("b1-2", 2.4, 5)})),
            (std::vector<std::string>{"b1-0 0.0-2.4", "b1-2 2.4-5.0"}));
  EXPECT_EQ(spans(merge_slivers({item("b1-0", 0, 2), item("b1-1", 2, 2.5)})).size(), 2u) << "0.5 s is no flash";
  EXPECT_EQ(merge_slivers({item("b1-0", 0, 2), item("b1-1", 2, 2.4999995)}).size(), 2u);
  EXPECT_EQ(merge_slivers({item("b1-0", 0, 2), item("b1-1", 2, 2.4, fade)}).size(), 2u) << "a faded flash stays";
  // Two flashes in a row after a normal item of the line.
  EXPECT_EQ(spans(merge_slivers({item("b1-0", 0, 2), item("b1-1", 2, 2.3), item("b1-2", 2.3, 2.6)})),
            std::vector<std::string>{"b1-0 0.0-2.6"});

  // First in its line: the next item starts sooner in its footage and takes the transition.
  auto out = merge_slivers({item("a-0", 0, 3), item("b-0", 3, 3.4, fade), item("b-1", 3.4, 6, nullptr, "video", 0.2)});
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[1]["start"], 3);
  EXPECT_EQ(out[1]["source_in"], 0.0) << "never before the footage's start";
  EXPECT_EQ(out[1]["transition_in"], fade);
  out = merge_slivers({item("b-0", 0, 0.4), item("b-1", 0.4, 3, cut, "image")});
  ASSERT_EQ(out.size(), 1u) << "the first item of the video folds forwards";
  EXPECT_EQ(out[0]["start"], 0);
  EXPECT_EQ(out[0]["source_in"], 5.0) << "a photo has no footage offset to move";
  EXPECT_FALSE(out[0].contains("transition_in"));
  out = merge_slivers({item("b-0", 0, 0.4), item("b-1", 0.4, 3, nullptr, "video", 2.0)});
  EXPECT_EQ(out[0]["source_in"], 1.6);
  // A line that is only a flash keeps it.
  EXPECT_EQ(merge_slivers({item("a-0", 0, 3), item("b-0", 3, 3.4), item("c-0", 3.4, 6)}).size(), 3u);
}

}  // namespace
}  // namespace kestrio::durvex::build

namespace kestrio::durvex::build {
namespace {

Shot titled(const std::string& title, Json extra = Json::object(), const std::string& kind = "image") {
  Json cand = {{"title", title}, {"source", "pexels"}};
  for (const auto& [k, v] : extra.items()) cand[k] = v;
  Shot s(cand, "pexels:" + title, kind, 3.5);
  s.subject_id = "s-" + title;
  return s;
}

matcher::Pick pick_for(const std::string& text) {
  matcher::Pick p;
  p.text = text;
  return p;
}

TEST(Children, TheLastWordTurnsShotsIntoGapsAndSparesTheCustomersChoice) {
  const std::string family = "Our family shares a meal together every Sunday.";
  Shot pinned = titled("sick child in hospital", {{"pinned", true}});
  Shot user = titled("child crying alone");
  user.match = {{"level", "user"}, {"reason", "You picked this"}};
  Shot drawn = titled("child with a fever", {{"source", "pramble"}});
  Shot page = titled("injured child", {{"source", "source_page"}});
  Shot graphic = titled("sick child", {}, "graphic");
  std::vector<std::vector<Shot>> plan = {
      {pinned, user, drawn, page, graphic},
      {titled("child playing in a park"), titled("mother and child reading")},
      {titled("kids at the beach")},                   // a calm child under a line not about children
      {titled("family with kids at dinner"), titled("boy learning to ride a bike")},  // the fourth calm child
      {titled("toddler in the garden", {}, "video")},  // no pick for this line: any child goes
  };
  std::vector<matcher::Pick> picks = {pick_for(family), pick_for(family), pick_for("The stock market rose."),
                                      pick_for(family)};
  EXPECT_EQ(drop_children(plan, picks), 3);
  for (const Shot& s : plan[0]) EXPECT_FALSE(s.gap) << "chosen, drawn, quoted and graphic shots are left alone";
  EXPECT_FALSE(plan[1][0].gap);
  EXPECT_FALSE(plan[1][1].gap);
  EXPECT_TRUE(plan[2][0].gap) << "not under its line, and it doesn't use the allowance";
  EXPECT_FALSE(plan[3][0].gap) << "the third calm child stays";
  EXPECT_TRUE(plan[3][1].gap) << "the fourth becomes a gap";
  EXPECT_TRUE(plan[4][0].gap);
  EXPECT_EQ(plan[3][1].kind, "color");
  EXPECT_EQ(plan[3][1].asset, "");
  EXPECT_TRUE(plan[3][1].cand.is_null());
  EXPECT_EQ(plan[3][1].duration, 3.5);
  EXPECT_EQ(plan[3][1].subject_id, "s-boy learning to ride a bike");
  EXPECT_FALSE(picks[1].gap);
  EXPECT_TRUE(picks[2].gap);
  EXPECT_TRUE(picks[3].gap);

  const Shot calm = titled("child playing in a park");
  EXPECT_FALSE(shows_child(calm, family));
  EXPECT_TRUE(shows_child(calm)) << "with no line, any child is out";
  EXPECT_TRUE(shows_child(titled("sick child in bed"), family));
  Shot checked = titled("a park");
  checked.cand["check"] = {{"reason", "fine"}, {"tags", {{"shows", "a child on a swing"}}}};
  EXPECT_EQ(kid_reasons(checked), "  fine a child on a swing");
  EXPECT_TRUE(has_kid(checked)) << "what the check saw counts";
  EXPECT_EQ(kid_title(Json{{"title", "A"}, {"tags", {"b", "c"}}}), "A b c");
}

}  // namespace
}  // namespace kestrio::durvex::build
