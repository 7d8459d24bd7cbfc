#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/json_text.hpp"
#include "base/sqlite.hpp"
#include "core/library.hpp"
#include "core/project.hpp"
#include "render/watchcheck.hpp"
#include "support/env.hpp"
#include "support/media.hpp"
#include "support/temp_dir.hpp"

namespace kestrio::render::watchcheck {
namespace {

namespace fs = std::filesystem;

Json timeline_of(const Json& items) { return Json{{"tracks", {{"video", items}}}}; }

Json item(const std::string& kind, const std::string& asset, double start, double end, Json extra = Json::object()) {
  Json it{{"kind", kind}, {"asset", asset}, {"start", start}, {"end", end}};
  for (const auto& [k, v] : extra.items()) it[k] = v;
  return it;
}

TEST(TimelineStats, SharesRunsAndAnEmptyTrack) {
  EXPECT_EQ(timeline_stats(timeline_of(Json::array())),
            Json::parse(R"({"plain_share": 0.0, "graphics_share": 0.0, "moving_footage_share": 0.0,
                "longest_without_moving_footage": 0.0, "own_photo_share": 0.0, "repeated_clips": 0, "repeats": []})"));
  // Three stills with black gaps between them, a clip, a plain card, a map and a clip named .MOV.
  const Json tl = timeline_of(Json::array({
      item("image", "pexels:1", 0, 5),
      item("image", "pexels:2", 6, 11),
      item("image", "pexels:3", 12, 17),
      item("video", "pexels:4", 17, 20),
      item("graphic", "", 20, 22, {{"graphic", {{"background", {{"kind", "solid"}}}, {"layers", {{{"type", "text"}}}}}}}),
      item("graphic", "", 22, 24, {{"graphic", {{"background", {{"kind", "solid"}}}, {"layers", {{{"type", "map"}}}}}}}),
      item("image", "web:CLIP.MOV", 24, 26),
      item("image", "pexels:5", 27, 25),  // ends before it starts: adds nothing
  }));
  const Json s = timeline_stats(tl);
  EXPECT_EQ(s["longest_without_moving_footage"], 15.0);
  EXPECT_EQ(s["moving_footage_share"], base::round_half_even(5.0 / 24.0, 3));
  EXPECT_EQ(s["plain_share"], base::round_half_even(2.0 / 24.0, 3)) << "a map is never a plain backdrop";
  EXPECT_EQ(s["graphics_share"], base::round_half_even(4.0 / 24.0, 3));
  EXPECT_EQ(moving_photo_spans(tl), (std::vector<Span>{{22, 24}}));
  EXPECT_EQ(moving_photo_spans(nullptr), std::vector<Span>{});
  EXPECT_THROW(timeline_stats(timeline_of(Json::array({Json{{"kind", "video"}, {"start", 1}}}))), std::exception);
}

TEST(TimelineStats, RepeatsOfPhotosAndOfSourceRanges) {
  struct Case {
    const char* what;
    Json items;
    int repeated;
    std::vector<double> repeats;
  };
  auto clip = [](double at, double src, double len) { return item("video", "pexels:9", at, at + len, {{"source_in", src}}); };
  const std::vector<Case> cases{
      {"a photo held over two beats is one showing; coming back later is a repeat",
       Json::array({item("image", "pexels:1", 0, 3), item("image", "pexels:1", 3.03, 6), item("video", "pexels:2", 6, 9),
                    item("image", "pexels:1", 9, 12)}),
       1,
       {9.0}},
      {"a My Media photo is free twice",
       Json::array({item("image", "my_media:a", 0, 2), item("video", "x:1", 2, 3), item("image", "my_media:a", 3, 4),
                    item("video", "x:2", 4, 5), item("image", "my_media:a", 5, 6)}),
       1,
       {5.0}},
      {"far apart source ranges", Json::array({clip(0, 10, 5), clip(5, 30, 5)}), 0, {}},
      {"within a second", Json::array({clip(0, 10, 5), clip(5, 15.5, 4.5)}), 1, {5.0}},
      {"picked up where it stopped", Json::array({clip(0, 10, 5), clip(5, 15.02, 4.98)}), 0, {}},
      {"overlapping", Json::array({clip(0, 10, 5), clip(7, 12, 6)}), 1, {7.0}},
      {"a blurred backdrop is no use of its asset",
       Json::array({item("image", "pexels:7", 0, 2),
                    item("graphic", "", 2, 4, {{"graphic", {{"background", {{"kind", "blur"}, {"asset", "pexels:7"}}}}}})}),
       0,
       {}},
      {"a graphic over its own clip counts under the clip",
       Json::array({clip(0, 0, 3), item("video", "pexels:9", 10, 13,
                                        {{"source_in", 1.0}, {"graphic", {{"background", {{"asset", "@clip"}}}}}})}),
       1,
       {10.0}},
  };
  for (const auto& c : cases) {
    const Json s = timeline_stats(timeline_of(c.items));
    EXPECT_EQ(s["repeated_clips"], c.repeated) << c.what;
    EXPECT_EQ(s["repeats"], Json(c.repeats)) << c.what;
  }
}

TEST(TimelineStats, OwnPhotosAndKenBurns) {
  const Json tl = timeline_of(Json::array({item("image", "my_media:a", 0, 4, {{"motion", {{"type", "kenburns"}}}}),
                                            item("image", "my_media:b@1", 4, 6), item("video", "pexels:1", 6, 10)}));
  EXPECT_EQ(timeline_stats(tl)["own_photo_share"], 0.6);
  EXPECT_EQ(timeline_stats(tl, AssetSet{})["own_photo_share"], 0.0);
  EXPECT_EQ(timeline_stats(tl, AssetSet{"my_media:b@1"})["own_photo_share"], 0.2);
  EXPECT_EQ(timeline_stats(tl)["moving_footage_share"], 0.4) << "a Ken Burns photo is not moving footage";
  EXPECT_EQ(moving_photo_spans(tl), (std::vector<Span>{{0, 4}}));
}

TEST(OwnAssets, ConfirmedStockGoneItemsAndAnUnreadableStore) {
  testing::TempDir tmp{"kestrio-own"};
  testing::ScopedEnv data{"PRAMBLE_DATA", (tmp / "data").string()};
  testing::ScopedEnv home{"HOME", (tmp / "home").string()};
  testing::make_test_image(tmp / "mine.png");
  testing::make_test_image(tmp / "stock.png");
  std::string mine, stock;
  {
    core::library::Library lib;
    const auto ids = lib.import_paths({(tmp / "mine.png").string(), (tmp / "stock.png").string()}, true);
    ASSERT_EQ(ids.size(), 2u);
    mine = ids[0];
    stock = ids[1];
    lib.db().execute("INSERT INTO subjects(media_id, name, norm, license) VALUES(?, 'Ann', 'ann', 'user-supplied')", {mine});
    lib.db().execute("INSERT INTO subjects(media_id, name, norm, license) VALUES(?, 'Bo', 'bo', 'Pexels License')", {stock});
  }
  const Json tl = timeline_of(Json::array({item("image", "my_media:" + mine + "@2", 0, 1), item("image", "my_media:" + stock, 1, 2),
                                            item("image", "my_media:gone", 2, 3), item("video", "pexels:1", 3, 4)}));
  EXPECT_EQ(own_assets(tl), (AssetSet{"my_media:" + mine + "@2"}));
  EXPECT_TRUE(own_assets(nullptr).empty());
  // A store that can't be opened counts every My Media item as own.
  fs::remove_all(tmp / "data");
  std::ofstream(tmp / "data") << "not a folder";
  EXPECT_EQ(own_assets(tl).size(), 3u);
}

// Frames of one flat grey level each.
Frames flat(const std::vector<float>& greys) {
  Frames out;
  for (float g : greys) out.emplace_back(W * H, g);
  return out;
}

// `still` alike frames after a moving first second, then moving frames to `total`.
Frames with_still_run(std::size_t still, std::size_t total) {
  std::vector<float> g;
  for (std::size_t i = 0; i < total; ++i) g.push_back(i >= 2 && i < 2 + still ? 100.0f : (i % 2 ? 150.0f : 200.0f));
  return flat(g);
}

TEST(Report, StaticStretchesAndTheMovingPhotoExcuse) {
  const Json eight = detail::report(with_still_run(9, 30), {}, nullptr, false, std::nullopt);
  EXPECT_EQ(eight["static"], Json::parse("[[1.0, 5.5]]"));
  EXPECT_EQ(eight["notes"][0], "0:01\u20130:05: 4 s with almost nothing moving on screen.");
  // 5.4 for the span, (8/29 - 0.15) x 40 for the still share: 89.57.
  EXPECT_EQ(eight["score"], 90);
  EXPECT_EQ(eight["duration"], 15.0);
  EXPECT_FALSE(eight.contains("plain_share")) << "no timeline, no statistics";

  EXPECT_TRUE(detail::report(with_still_run(8, 30), {}, nullptr, false, std::nullopt)["static"].empty());

  const Json excused = detail::report(with_still_run(9, 30), {}, timeline_of(Json::array({item("image", "p:1", 0, 6, {{"motion", {{"type", "kenburns"}}}}),
                                                                                   item("video", "p:2", 6, 15)})),
                                      false, std::nullopt);
  EXPECT_TRUE(excused["static"].empty());
  EXPECT_LT(excused["still_share"].get<double>(), eight["still_share"].get<double>());
}

TEST(Report, BlackSpansAtTheEdgesAndNearDips) {
  std::vector<float> g;
  for (int i = 0; i < 40; ++i) g.push_back(i % 2 ? 150.0f : 200.0f);
  g[0] = 0.0f;   // dark at the very start
  g[20] = 0.0f;  // 10.0 to 10.5
  auto black_at_dip = [&](double middle) {
    const Json tl = timeline_of(Json::array({item("video", "p:1", 0, 10), item("video", "p:2", 10, 20, {{"transition_in", {{"style", "dip"}, {"duration", (middle - 10) * 2}}}})}));
    return detail::report(flat(g), {}, tl, false, std::nullopt);
  };
  const Json near = black_at_dip(11.4);
  EXPECT_EQ(near["black"], Json::parse("[[0.0, 0.5], [10.0, 10.5]]"));
  for (const auto& n : near["notes"]) EXPECT_EQ(n.get<std::string>().find("black"), std::string::npos) << n;
  const Json far = black_at_dip(11.6);
  EXPECT_NE(std::find(far["notes"].begin(), far["notes"].end(), Json("0:10: black screen for 0.5 s.")), far["notes"].end());
  EXPECT_EQ(near["score"].get<int>() - far["score"].get<int>(), 8);
}

TEST(Report, TimelineNotesAndCappedCharges) {
  Frames frames;
  for (int i = 0; i < 20; ++i) frames.emplace_back(W * H, i % 2 ? 150.0f : 200.0f);
  // All stills of stock photos: no moving footage at all, a 30 s run, one repeat, loud sound jumps.
  const Json stills = timeline_of(Json::array({item("image", "p:1", 0, 10), item("image", "p:2", 10, 20), item("image", "p:1", 20, 30)}));
  Sound heard;
  heard.jumps = {{2.0, 12.4}, {7.0, 10.0}, {9.0, 10.0}};
  const Json r = detail::report(frames, heard, stills, false, AssetSet{});
  EXPECT_EQ(r["notes"], Json::parse(R"([
    "0:02: the sound suddenly gets 12 dB louder.", "0:07: the sound suddenly gets 10 dB louder.",
    "0:09: the sound suddenly gets 10 dB louder.",
    "Only 0% is moving footage; the rest is stills or graphics. More clips would make it feel less produced.",
    "30 s in a row without a moving clip.", "1 clip(s) appear more than once."])"));
  // jumps 12 capped at 8, footage 20 capped at 15, run 18 capped at 10, repeat 3.
  EXPECT_EQ(r["score"], 100 - 8 - 15 - 10 - 3);
  EXPECT_EQ(r["repeats"], Json::parse("[20.0]"));

  // Own photos or an old story excuse the missing footage and the long run.
  const Json own = timeline_of(Json::array({item("image", "my_media:a", 0, 9), item("video", "p:2", 9, 12), item("image", "my_media:b", 12, 30)}));
  const Json mine = detail::report(frames, {}, own, false, std::nullopt);
  EXPECT_EQ(mine["notes"], Json::parse(R"(["10% is moving footage: fair for a video built on your own photos (90% of it), which are the real record of its subject."])"));
  EXPECT_EQ(mine["score"], 100);
  const Json old = detail::report(frames, {}, stills, true, AssetSet{});
  EXPECT_EQ(old["notes"][0], "0% is moving footage: fair for a story set before film was common, where photos are the real record.");
  EXPECT_EQ(old["score"], 97);

  EXPECT_EQ(detail::report(flat({1.0f}), {}, stills, false, std::nullopt),
            Json::parse(R"({"score": 0, "notes": ["The video couldn't be read for the check."], "static": [], "black": []})"));
}

TEST(Clock, MinutesAndPaddedSeconds) {
  const std::vector<std::pair<double, std::string>> cases{{75.5, "1:15"}, {5, "0:05"}, {725, "12:05"}, {0, "0:00"}, {3600, "60:00"}};
  for (const auto& [s, text] : cases) EXPECT_EQ(clock(s), text) << s;
}

class RunFor : public ::testing::Test {
 protected:
  testing::TempDir tmp_{"kestrio-watch"};
  testing::ScopedEnv data_{"PRAMBLE_DATA", (tmp_ / "data").string()};
  testing::ScopedEnv home_{"HOME", (tmp_ / "home").string()};
  testing::ScopedEnv projects_{"PRAMBLE_PROJECTS", (tmp_ / "projects").string()};
  core::project::Project project_ = core::project::Project::create(tmp_ / "projects" / "p", "P", "durvex");
  std::vector<std::string> log_;
  base::LogFn log = [this](const std::string& line) { log_.push_back(line); };
  // Reads "old" as the 1890s and "new" as the 1960s.
  EraReader era = [](const std::string& t) -> std::optional<std::pair<int, int>> {
    if (t == "old") return std::pair{1890, 1899};
    if (t == "new") return std::pair{1960, 1969};
    return std::nullopt;
  };

  void plan(int old, int fresh, int undated = 0) {
    Json beats = Json::object();
    int n = 0;
    for (int i = 0; i < old; ++i) beats["b" + std::to_string(n++)] = {{"era", "old"}};
    for (int i = 0; i < fresh; ++i) beats["b" + std::to_string(n++)] = {{"era", "new"}};
    for (int i = 0; i < undated; ++i) beats["b" + std::to_string(n++)] = Json::object();
    std::ofstream(project_.dir() / "footage_plan.json") << base::json_text(Json{{"beats", beats}});
  }
};

TEST_F(RunFor, PhotoEraNeedsFiveDatedBeatsMostlyOld) {
  const std::vector<std::tuple<int, int, int, bool>> cases{{4, 0, 3, false}, {3, 3, 0, false}, {4, 2, 0, true}, {5, 0, 0, true}};
  for (const auto& [old, fresh, undated, want] : cases) {
    plan(old, fresh, undated);
    EXPECT_EQ(photo_era(project_, era), want) << old << " old, " << fresh << " new";
  }
  std::ofstream(project_.dir() / "footage_plan.json") << "{broken";
  EXPECT_FALSE(photo_era(project_, era));
}

TEST_F(RunFor, ChecksARealVideoSavesTheRecordAndLogsTheScore) {
  const fs::path video = tmp_ / "v.mp4";
  // Two seconds of noise, then six of flat grey, with a steady tone.
  testing::make_media(video, {"-f", "lavfi", "-i", "nullsrc=s=160x90:r=25:d=2,geq=lum='random(1)*255':cb=128:cr=128,tpad=stop_mode=add:stop_duration=6:color=gray",
                              "-f", "lavfi", "-i", "sine=f=440:r=8000:d=8", "-pix_fmt", "yuv420p", "-shortest"});
  Json d = project_.load();
  d["timeline"] = timeline_of(Json::array({item("video", "pexels:1", 0, 8)}));
  project_.save(d);

  const Json rec = run_for(project_, video.string(), log, era);
  ASSERT_TRUE(rec.is_object()) << (log_.empty() ? "" : log_.back());
  ASSERT_EQ(rec["static"].size(), 1u);
  EXPECT_NEAR(rec["static"][0][1].get<double>(), 8.0, 0.6);
  EXPECT_TRUE(rec["silence"].empty());
  EXPECT_EQ(rec["moving_footage_share"], 1.0);
  std::ifstream in(project_.dir() / "watchability.json");
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(base::json_parse(text.str()), rec);
  EXPECT_NE(text.str().find("\\u2013"), std::string::npos) << "written in ASCII";
  EXPECT_EQ(text.str().substr(0, 11), "{\n \"score\":");
  ASSERT_EQ(log_.size(), 1u);
  EXPECT_EQ(log_[0], "Watchability " + std::to_string(rec["score"].get<int>()) + "/100: " + rec["notes"][0].get<std::string>());
}

TEST_F(RunFor, AnUnreadableVideoScoresZeroAndABrokenProjectIsLogged) {
  const Json rec = run_for(project_, (tmp_ / "none.mp4").string(), log, era);
  EXPECT_EQ(rec["score"], 0);
  EXPECT_TRUE(fs::exists(project_.dir() / "watchability.json"));
  EXPECT_EQ(log_.back(), "Watchability 0/100: The video couldn't be read for the check.");

  fs::remove(project_.dir() / "project.json");
  EXPECT_TRUE(run_for(project_, (tmp_ / "none.mp4").string(), log, era).is_null());
  EXPECT_TRUE(log_.back().starts_with("Couldn't run the watchability check (")) << log_.back();
  EXPECT_TRUE(log_.back().ends_with("); the video is fine"));
}

}  // namespace
}  // namespace kestrio::render::watchcheck
