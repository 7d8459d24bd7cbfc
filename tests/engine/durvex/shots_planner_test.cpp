#include "durvex/shots_planner.hpp"

#include <gtest/gtest.h>

#include "durvex/build_settings.hpp"
#include "durvex/shot_moments.hpp"
#include "engine/durvex/shots_fixture.hpp"
#include "support/media.hpp"
#include "support/temp_dir.hpp"

#include <cmath>
#include <map>

namespace kestrio::durvex::build {
namespace {

using test::cand;
using test::FakeMatcher;
using test::pick_of;
using test::total;

// Generated footage shared by the tests of this file: made once, removed at the end.
class Footage : public test::GeneratedFootage {
 protected:
  static void SetUpTestSuite() {
    start("kestrio-shots");
    const std::vector<std::string> enc{"-pix_fmt", "yuv420p"};
    auto moving = [&](const std::string& name, double seconds, const std::string& extra = "") {
      std::vector<std::string> args{"-f", "lavfi", "-i", "testsrc2=s=160x90:r=25:d=" + std::to_string(seconds) + extra};
      args.insert(args.end(), enc.begin(), enc.end());
      make(name, args);
    };
    moving("long.mp4", 60);
    moving("twelve.mp4", 12);
    moving("four.mp4", 4);
    moving("short.mp4", 1.5);
    // Cuts at 10.4 s and 14.88 s (whole frames).
    make("cuts.mp4", {"-f", "lavfi", "-i",
                      "color=c=red:s=160x90:r=25:d=10.4[a];color=c=blue:s=160x90:r=25:d=4.48[b];"
                      "color=c=green:s=160x90:r=25:d=6[c];[a][b][c]concat=n=3:v=1:a=0",
                      "-pix_fmt", "yuv420p"});
    // Moves for 1.3 s, then holds its last picture.
    make("freeze.mp4", {"-f", "lavfi", "-i",
                        "nullsrc=s=160x90:r=25:d=1.3,geq=lum='random(1)*255':cb=128:cr=128,"
                        "tpad=stop_mode=clone:stop_duration=8",
                        "-pix_fmt", "yuv420p"});
    make("grey.mp4", {"-f", "lavfi", "-i", "color=c=gray:s=160x90:r=25:d=10", "-pix_fmt", "yuv420p"});
    const std::vector<std::string> pictures{"testsrc2", "mandelbrot", "smptebars", "rgbtestsrc", "cellauto", "life"};
    for (std::size_t i = 0; i < pictures.size(); ++i)
      make("still" + std::to_string(i) + ".png", {"-f", "lavfi", "-i", pictures[i] + "=size=320x180", "-frames:v", "1"});
    // The first still again, cropped by another source.
    make("still0-crop.png", {"-i", files_["still0.png"], "-vf", "crop=256:144,scale=320:180"});
    dir_->write("broken.mp4", "this is not a video");
    files_["broken.mp4"] = (*dir_ / "broken.mp4").string();
  }

  static Json clip(const std::string& id, const std::string& file) { return cand(id, "video", files_.at(file)); }
  static Json still(const std::string& id, const std::string& file) { return cand(id, "image", files_.at(file)); }
  static double file_length(const std::string& path) {
    static std::map<std::string, double> probed;
    if (!probed.count(path)) probed[path] = render::ffrun::media_info(path).duration;
    return probed[path];
  }
  static double length_of(const std::string& file) { return file_length(files_.at(file)); }

  // Every clip plays inside its file, and the shots cover the slot exactly.
  static void expect_inside(const std::vector<Shot>& shots, double length) {
    EXPECT_NEAR(total(shots), length, 1e-9);
    for (const auto& s : shots) {
      if (s.kind != "video") continue;
      const double end = s.source_in + s.duration * s.speed;
      EXPECT_LE(end, file_length(text_of(s.cand, "local_path")) + 1e-6) << s.cand.dump();
      EXPECT_GE(s.source_in, 0.0);
    }
  }
};

TEST(Goal, SplitsWhatIsLeftEvenlyAroundTheTarget) {
  EXPECT_NEAR(goal(10, 3), 10.0 / 3, 1e-12);
  EXPECT_EQ(goal(5, 2), 2.5);
  EXPECT_EQ(goal(7, 2), 1.75);
  EXPECT_EQ(goal(1.5, 4), 1.5);
  EXPECT_TRUE(std::isinf(goal(9, 0)));
  const std::vector<Json> options{Json{{"a", 1}}, Json{{"b", 2}}};
  EXPECT_TRUE(spare_ok(options, options[0]));
  EXPECT_FALSE(spare_ok(options, options[1]));
  EXPECT_FALSE(spare_ok(options, Json{{"c", 3}}));
}

TEST(CapLoaded, SplitsLoadedVideosToTheChannelCap) {
  FakeMatcher m;
  m.loaded_media = {"7"};
  m.clip_cap = 3.0;
  const Json loaded{{"source", "my_media"}, {"asset_id", "7"}, {"kind", "video"}, {"duration", 60.0}};
  EXPECT_EQ(clip_cap(m, loaded), 3.0);
  EXPECT_EQ(clip_cap(m, Json{{"source", "my_media"}, {"asset_id", "8"}}), 0.0);
  EXPECT_EQ(clip_cap(m, Json{{"source", "pexels"}, {"asset_id", "7"}}), 0.0);
  struct Case {
    double duration, size;
    std::vector<double> pieces, starts;
  };
  for (const auto& c : std::vector<Case>{
           {7.0, 60.0, {7.0 / 3, 7.0 / 3, 7.0 / 3}, {10.0, 10.0 + 7.0 / 3 + 3, 10.0 + 2 * (7.0 / 3 + 3)}},
           {7.0, 20.0, {7.0}, {10.0}},
           {3.05, 60.0, {3.05}, {10.0}},
           {6.04, 60.0, {3.02, 3.02}, {10.0, 16.02}},
           {3.06, 60.0, {1.53, 1.53}, {10.0, 14.53}},
           {7.0, 0.0, {7.0}, {10.0}},
       }) {
    Json cand = loaded;
    cand["duration"] = c.size;
    Shot s(cand, "my_media:7", "video", c.duration);
    s.source_in = 10.0;
    std::vector<std::vector<Shot>> beats{{s, Shot(nullptr, "", "color", 1.0)}};
    std::vector<std::vector<bool>> holes{{true, false}};
    EXPECT_EQ(cap_loaded(beats, m, &holes), c.pieces.size() > 1 ? 1 : 0);
    ASSERT_EQ(beats[0].size(), c.pieces.size() + 1);
    ASSERT_EQ(holes[0].size(), beats[0].size());
    for (std::size_t k = 0; k < c.pieces.size(); ++k) {
      EXPECT_NEAR(beats[0][k].duration, c.pieces[k], 1e-9);
      EXPECT_NEAR(beats[0][k].source_in, c.starts[k], 1e-9);
      EXPECT_TRUE(holes[0][k]);
    }
    EXPECT_FALSE(holes[0].back());
  }
}

// A matcher whose usual moment is fixed, and that remembers the clip starts it was asked for.
class FixedMoments : public FakeMatcher {
 public:
  Moment usual{"k", "", 30.0, 60.0};
  std::vector<double> asked;
  bool fail_resumed = false;
  Moment fetch_clip(const Json& c, double) override {
    asked.push_back(num_of(c, "clip_start", -1.0));
    if (c.contains("clip_start") && fail_resumed) throw base::RuntimeError("Nothing left to use after the start point");
    if (c.contains("clip_start")) return {"k", "/m/x_42.3+5.0.mp4", 0.0, 5.0};
    return usual;
  }
};

TEST(Moment, AReuseGoesOnWhereTheLastUseEnded) {
  const Json local{{"source", "my_media"}, {"asset_id", "1"}, {"kind", "video"}, {"local_path", "/m/own.mp4"}};
  struct Case {
    double end, want;
    std::pair<double, double> got;
  };
  for (const auto& c : std::vector<Case>{{42.3, 5.0, {42.3, 47.7}}, {20.0, 5.0, {30.0, 60.0}}, {89.0, 5.0, {30.0, 60.0}}}) {
    FixedMoments m;
    Uses uses;
    uses.ends[variety_key(local)] = c.end;
    const Moment got = moment(m, local, c.want, &uses);
    EXPECT_NEAR(got.src_in, c.got.first, 1e-9) << c.end;
    EXPECT_NEAR(got.avail, c.got.second, 1e-9) << c.end;
  }
  const Json remote{{"source", "pexels"}, {"asset_id", "2"}, {"kind", "video"}};
  FixedMoments m;
  Uses uses;
  uses.ends["pexels:2"] = 42.26;
  EXPECT_EQ(moment(m, remote, 5.0, &uses).path, "/m/x_42.3+5.0.mp4");
  EXPECT_EQ(m.asked, (std::vector<double>{42.3}));
  m.fail_resumed = true;
  EXPECT_EQ(moment(m, remote, 5.0, &uses).src_in, 30.0);  // the usual moment after a failed resume
  // A loaded video keeps to the channel's cap; a pinned one in Accuracy Mode neither resumes nor
  // has its edges moved, but the cap holds.
  m.loaded_media = {"1"};
  m.clip_cap = 3.0;
  EXPECT_EQ(fetch_moment(m, local, 5.0, nullptr, false).avail, 3.0);
  EXPECT_EQ(fetch_moment(m, local, 5.0, nullptr, false).src_in, 30.0);
}

TEST_F(Footage, CleanEdgesMovesOffHardCutsAndScansAStretchOnce) {
  const auto cuts = files_.at("cuts.mp4");
  const auto found = cuts_in(cuts, 10.0, 6.0);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_NEAR(found[0], 0.4, 0.001);
  EXPECT_NEAR(found[1], 4.88, 0.001);
  const int scans = detail::cut_scans();
  const auto [src_in, avail] = clean_edges(cuts, 10.0, 20.0, 5.0);
  EXPECT_NEAR(src_in, 10.45, 1e-6);
  EXPECT_NEAR(avail, 4.38, 1e-6);  // ends 0.05 s before the cut at 4.88
  EXPECT_EQ(detail::cut_scans(), scans);  // the same stretch came from the cache
  // A stretch without cuts, and a file that can't be read, move nothing.
  EXPECT_EQ(clean_edges(files_.at("twelve.mp4"), 1.0, 8.0, 5.0), std::make_pair(1.0, 8.0));
  EXPECT_EQ(clean_edges(files_.at("broken.mp4"), 1.0, 8.0, 5.0), std::make_pair(1.0, 8.0));
  EXPECT_EQ(detail::cut_scan_args("/v.mp4", 1.5, 2)[3], "1.500");
}

TEST_F(Footage, AClipLeftWithNothingAfterAHardCutIsDropped) {
  FixedMoments m;
  // 0.8 s of footage with a hard cut 0.78 s in: past the cut nothing is left.
  m.usual = {"k", files_.at("cuts.mp4"), 9.62, 0.8};
  auto p = pick_of({clip("b", "twelve.mp4")});
  p.pinned = {clip("mine", "cuts.mp4")};
  const auto shots = plan_shots(m, p, 4.0, 7.0);
  EXPECT_NEAR(total(shots), 4.0, 1e-9);
  for (const auto& s : shots) EXPECT_GT(s.duration, 0.0);
  ASSERT_EQ(m.errors.size(), 2u);  // the pick, and the alternate: this matcher gives every clip that moment
  EXPECT_EQ(m.errors[0]["asset"], "mine");
}

TEST_F(Footage, FreezingClipsAreCutSoonAfterTheFreeze) {
  const auto frozen = files_.at("freeze.mp4");
  EXPECT_EQ(trim_freeze(frozen, 0.0, 2.5), 2.5);
  EXPECT_EQ(trim_freeze(frozen, 0.0, 6.0), 3.0);
  EXPECT_EQ(trim_freeze(files_.at("twelve.mp4"), 0.0, 6.0), 6.0);
}

TEST_F(Footage, LooseModeFillsEachSlotInsideTheClipsFootage) {
  struct Case {
    const char* name;
    std::vector<Json> options;
    double length, max_shot;
  };
  const std::vector<Case> cases{
      {"two clips", {clip("a", "twelve.mp4"), clip("b", "long.mp4")}, 10.0, 7.0},
      {"a clip shorter than the line", {clip("a", "four.mp4")}, 10.0, 7.0},
      {"a too-short clip then a still", {clip("s", "short.mp4"), still("p", "still1.png")}, 6.0, 7.0},
      {"a clip from late in its file", {[] {
                                           Json c = clip("late", "twelve.mp4");
                                           c["clip_start"] = 10.5;
                                           return c;
                                         }()},
       6.0, 7.0},
      {"a line longer than its options", {clip("a", "four.mp4"), still("p", "still2.png")}, 20.0, 7.0},
      {"nothing usable", {}, 5.0, 7.0},
      {"a nearly still clip", {clip("g", "grey.mp4"), clip("b", "long.mp4")}, 9.0, 7.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeMatcher m;
    Uses uses;
    const auto shots = plan_shots(m, pick_of(c.options), c.length, c.max_shot, &uses);
    expect_inside(shots, c.length);
    EXPECT_EQ(uses.now, c.length);
    EXPECT_TRUE(m.errors.empty());
  }
  // The grey clip reads as still: it holds only a short look.
  FakeMatcher m;
  const auto shots = plan_shots(m, pick_of({clip("g", "grey.mp4"), clip("b", "long.mp4")}), 9.0, 7.0);
  ASSERT_GE(shots.size(), 2u);
  EXPECT_TRUE(shots[0].static_);
  EXPECT_EQ(shots[0].duration, STATIC_HOLD);
}

TEST_F(Footage, ReuseCapsAndLookAlikeStillsHoldAcrossAVideo) {
  FakeMatcher m;
  Uses uses;
  std::map<std::string, int> plays;
  std::map<std::string, std::vector<std::pair<double, double>>> stretches;
  // Every line offers the same footage: the long clip, two copies of one photo and another still.
  const std::vector<Json> options{clip("long", "long.mp4"), still("photo", "still0.png"),
                                  still("photo-copy", "still0-crop.png"), still("other", "still3.png"),
                                  clip("twelve", "twelve.mp4")};
  double start = 0.0;
  for (int beat = 0; beat < 12; ++beat) {
    uses.now = start;
    const auto shots = plan_shots(m, pick_of(options), 6.0, 4.0, &uses);
    for (const auto& s : shots) {
      if (!s.cand.is_object()) continue;
      ++plays[text_of(s.cand, "asset_id")];
      if (s.kind == "video") stretches[text_of(s.cand, "asset_id")].emplace_back(s.source_in, s.source_in + s.duration);
    }
    start += 6.0;
  }
  for (const auto& [id, n] : plays) EXPECT_LE(n, REUSE_CAP) << id;
  // The two copies of one photo are one still: between them they play once (a still is shown whole).
  EXPECT_LE(plays["photo"] + plays["photo-copy"], 1);
  // No stretch of a file is shown twice.
  for (const auto& [id, list] : stretches)
    for (std::size_t i = 0; i < list.size(); ++i)
      for (std::size_t j = i + 1; j < list.size(); ++j)
        EXPECT_TRUE(list[i].second <= list[j].first || list[j].second <= list[i].first) << id;
}

TEST_F(Footage, TwoHundredBeatsStayOnTheirLines) {
  FakeMatcher m;
  Uses uses;
  const double long_clip = length_of("long.mp4");
  // Awkward lengths, as narration gives them.
  const std::vector<double> lengths{2.3337, 3.0049, 2.7771, 5.5555, 2.1234, 2.9999, 2.3333, 3.0101};
  double line_start = 0.0;  // where the narration puts the line
  double picture_at = 0.0;  // where the picture track has got to
  for (int beat = 0; beat < 200; ++beat) {
    const double length = lengths[beat % lengths.size()];
    // Fresh footage on every line; every other line's clip ends a few thousandths of a second
    // short of the shot it is wanted for, so the line's end falls just past its footage.
    Json c = clip("clip" + std::to_string(beat), "long.mp4");
    if (beat % 2 == 0) c["clip_start"] = long_clip - (std::min(length, 3.0) - 0.004);
    Json p = still("still" + std::to_string(beat), "still" + std::to_string(beat % 6) + ".png");
    auto options = pick_of({c, p});
    // A customer's pick that can't be fetched stays waiting, so no remainder rule gives the clip
    // the line's last thousandths: the closing step must.
    if (beat % 4 == 0) options.pinned = {clip("gone" + std::to_string(beat), "broken.mp4")};
    uses.now = line_start;
    const auto shots = plan_shots(m, options, length, 3.0, &uses);
    ASSERT_FALSE(shots.empty());
    EXPECT_NEAR(picture_at, line_start, 1e-6) << "beat " << beat;
    expect_inside(shots, length);
    EXPECT_DOUBLE_EQ(uses.now, line_start + length);
    picture_at += total(shots);
    line_start += length;
  }
  EXPECT_NEAR(picture_at, line_start, 1e-6);
}

TEST_F(Footage, ADamagedClipAmongGoodOnesIsDroppedWithARecord) {
  FakeMatcher m;
  Uses uses;
  const auto shots = plan_shots(m, pick_of({clip("bad", "broken.mp4"), clip("good", "twelve.mp4")}), 5.0, 7.0, &uses);
  expect_inside(shots, 5.0);
  ASSERT_EQ(shots.size(), 1u);
  EXPECT_EQ(text_of(shots[0].cand, "asset_id"), "good");
  ASSERT_EQ(m.errors.size(), 1u);
  EXPECT_EQ(m.errors[0]["source"], "pexels");
  EXPECT_EQ(m.errors[0]["asset"], "bad");
  EXPECT_LE(m.errors[0]["message"].get<std::string>().size(), 200u);
}

TEST_F(Footage, CancellingInsideAFetchEndsThePlanning) {
  class Cancelling : public FakeMatcher {
   public:
    Moment fetch_clip(const Json&, double) override { throw base::Cancelled(); }
  } m;
  EXPECT_THROW(plan_shots(m, pick_of({clip("a", "twelve.mp4")}), 5.0, 7.0), base::Cancelled);
  EXPECT_TRUE(m.errors.empty());
}

TEST_F(Footage, ALineAboutANamedPersonWithoutTheirPhotoOpensOnANameCard) {
  const NameCard card = [](const std::string& person, double seconds) {
    Shot s(Json{{"source", "pramble"}, {"asset_id", "card-1"}, {"kind", "image"}, {"name_card", person}},
           "pramble:card-1", "image", seconds);
    return s;
  };
  auto named = [](std::vector<Json> options) {
    auto p = pick_of(std::move(options));
    p.direction = Json{{"shot", "specific"}, {"person", "Mara Quell"}};
    return p;
  };
  {
    FakeMatcher m;
    Uses uses;
    planner::niche_pace::Pace pace;
    pace.target = 3.0;
    const auto shots = plan_shots(m, named({clip("crowd", "twelve.mp4")}), 8.0, 7.0, &uses, &pace, card);
    ASSERT_GE(shots.size(), 2u);
    EXPECT_EQ(text_of(shots[0].cand, "name_card"), "Mara Quell");
    EXPECT_NEAR(shots[0].duration, 8.0 / 3, 1e-9);
    EXPECT_EQ(uses.get("name_card:mara quell"), 1);
    expect_inside(shots, 8.0);
  }
  {
    FakeMatcher m;
    Json real = cand("portrait", "image", files_.at("still4.png"), "wikimedia");
    real["title"] = "Mara Quell at the launch";
    const auto shots = plan_shots(m, named({clip("crowd", "twelve.mp4"), real}), 8.0, 7.0, nullptr, nullptr, card);
    for (const auto& s : shots) EXPECT_FALSE(s.cand.contains("name_card"));
  }
}

TEST_F(Footage, TheCustomersPicksComeFirstAndShareTheLine) {
  FakeMatcher m;
  Uses uses;
  auto p = pick_of({clip("best", "long.mp4")});
  p.pinned = {clip("mine1", "twelve.mp4"), clip("mine2", "long.mp4")};
  p.pinned[1]["clip_start"] = 30.0;
  const auto shots = plan_shots(m, p, 10.0, 7.0, &uses);
  expect_inside(shots, 10.0);
  ASSERT_GE(shots.size(), 2u);
  EXPECT_EQ(text_of(shots[0].cand, "asset_id"), "mine1");
  EXPECT_EQ(text_of(shots[1].cand, "asset_id"), "mine2");
  EXPECT_LE(shots[0].duration, 5.0 + 1e-9);
}

}  // namespace
}  // namespace kestrio::durvex::build
