#include "durvex/shots_ledger.hpp"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "core/picture.hpp"
#include "durvex/shot_looks.hpp"
#include "durvex/shot_record.hpp"
#include "support/media.hpp"
#include "support/temp_dir.hpp"

namespace kestrio::durvex::build {
namespace {

TEST(FootageKeys, OwnAndFilmVideosCountByMomentAndStretch) {
  const Json stock{{"source", "pexels"}, {"asset_id", "AbC"}, {"kind", "video"}, {"clip_start", 95.5}, {"duration", 600}};
  EXPECT_EQ(asset_key(stock), "pexels:abc");
  EXPECT_EQ(cand_key(stock), "pexels:abc");
  EXPECT_EQ(variety_key(stock), "pexels:abc");
  Json own = stock;
  own["source"] = "my_media";
  EXPECT_EQ(cand_key(own), "my_media:abc@95.5");
  EXPECT_EQ(variety_key(own), "my_media:abc@3");
  own["duration"] = 119.9;  // too short to count by stretches
  EXPECT_EQ(variety_key(own), "my_media:abc");
  Json film = stock;
  film["film"] = true;
  film["clip_start"] = 12;
  EXPECT_EQ(cand_key(film), "pexels:abc@12");
  film["clip_start"] = 12.0;
  EXPECT_EQ(cand_key(film), "pexels:abc@12.0");
  Shot bare(nullptr, "", "color", 1.5);
  EXPECT_EQ(bare.source_in, 0.0);
  EXPECT_EQ(bare.speed, 1.0);
  EXPECT_TRUE(bare.match.is_null());
  EXPECT_FALSE(bare.gap || bare.static_ || bare.detail);
}

TEST(Uses, CountsUpToTheReuseCap) {
  Uses u;
  u.add("x");
  EXPECT_TRUE(u.contains("x"));
  EXPECT_FALSE(u.full("x"));
  u.add("x");
  EXPECT_TRUE(u.full("x"));
  EXPECT_EQ(u.get("y", 7), 7);
  EXPECT_FALSE(u.full("y"));
}

TEST(Uses, StretchesOnScreenAndFlipBacks) {
  Uses u;
  u.now = 40.0;
  u.play("f", 10.0, 5.0);
  EXPECT_EQ(u.now, 45.0);
  EXPECT_TRUE(u.shown("f", 15.9, 20.0));
  EXPECT_FALSE(u.shown("f", 16.0, 20.0));
  EXPECT_FALSE(u.shown("f", 5.0, 9.0));
  EXPECT_TRUE(u.shown("f", 5.0, 9.1));
  EXPECT_FALSE(u.shown("g", 0.0, 1.0));
  u.play("s", 0.0, 4.0, true);
  EXPECT_TRUE(u.shown("s", 1e6, 1e6 + 1));
  u.now = 74.99;
  EXPECT_TRUE(u.recent("f"));
  u.now = 75.0;
  EXPECT_FALSE(u.recent("f"));
  u.skip(3.0);
  EXPECT_EQ(u.now, 78.0);
  EXPECT_EQ(u.spans.size(), 2u);
}

TEST(Uses, StockClipsThatLookAlikeWaitAMinute) {
  const Json earlier{{"source", "pexels"}, {"kind", "video"}, {"title", "wave, surf, board"}};
  const Json later{{"source", "pixabay"}, {"kind", "video"}, {"title", "beach, wave, surf"}};
  struct Case {
    double gap;
    Json c;
    bool alike;
  };
  Json own = later;
  own["source"] = "my_media";
  Json still = later;
  still["kind"] = "image";
  Json one_word = later;
  one_word["title"] = "surf";
  for (const auto& [gap, c, want] : std::vector<Case>{
           {59.0, later, true}, {60.0, later, false}, {10.0, own, false}, {10.0, still, false}, {10.0, one_word, false}}) {
    Uses u;
    u.seen_look(earlier);
    u.now = gap;
    EXPECT_EQ(u.alike(c), want) << gap << " " << c.dump();
  }
}

TEST(Unseen, MovesPastStretchesAlreadyOnScreen) {
  using Spans = std::vector<std::pair<double, double>>;
  struct Case {
    Spans spans;
    double src_in, avail, need;
    std::pair<double, double> want;
  };
  for (const auto& c : std::vector<Case>{
           {{{10.0, 15.0}}, 8.0, 20.0, 3.0, {16.0, 12.0}},
           {{{10.0, 15.0}, {20.0, 30.0}}, 0.0, 40.0, 3.0, {0.0, 9.0}},
           {{{2.0, 5.0}}, 0.0, 4.0, 3.0, {6.0, 0.0}},
           {{}, 1.0, 5.0, 3.0, {1.0, 5.0}},
           {{}, 1.0, 2.0, 3.0, {1.0, 0.0}},
       }) {
    Uses u;
    if (!c.spans.empty()) u.spans["f"] = c.spans;
    EXPECT_EQ(unseen(u, "f", 0.0, c.src_in, c.avail, c.need), c.want);
  }
}

TEST(Played, RecordsWhereInTheSourceAShotPlayed) {
  const Json remote{{"source", "pexels"}, {"asset_id", "1"}, {"kind", "video"}, {"title", "wave, surf"}};
  EXPECT_DOUBLE_EQ(abs_in(remote, "/m/clip_12.5+7.0.mp4", 1.2), 13.7);
  EXPECT_EQ(abs_in(remote, "/m/clip_12.5+7.0.MP4", 1.2), 1.2);
  EXPECT_EQ(abs_in(remote, "/m/clip.mp4", 1.2), 1.2);
  Json local = remote;
  local["local_path"] = "/m/clip_12.5+7.0.mp4";
  EXPECT_EQ(abs_in(local, "/m/clip_12.5+7.0.mp4", 1.2), 1.2);

  Uses u;
  played(&u, remote, "/m/clip_12.5+7.0.mp4", 1.0, 3.0, "video");
  EXPECT_EQ(u.spans["pexels:1"], (std::vector<std::pair<double, double>>{{13.5, 16.5}}));
  EXPECT_EQ(u.ends["pexels:1"], 16.5);
  EXPECT_EQ(u.motifs.size(), 1u);
  const Json photo{{"source", "pexels"}, {"asset_id", "2"}, {"kind", "image"}};
  played(&u, photo, "/m/p.jpg", 0.0, 4.0, "image");
  EXPECT_TRUE(u.shown("pexels:2", 500.0, 501.0));
  EXPECT_FALSE(u.ends.count("pexels:2"));
  KeySet plain;
  played(&plain, photo, "/m/p.jpg", 0.0, 4.0, "image");  // records nothing, fails nothing
  EXPECT_TRUE(plain.keys.empty());
}

TEST(Looks, StemsAndMotifs) {
  for (const auto& [word, want] : std::vector<std::pair<std::string, std::string>>{
           {"Typing ", "typ"}, {"types", "typ"}, {"tiles", "til"}, {"glass", "glas"}, {"houses", "hous"},
           {"Boxes", "box"}, {"type", "type"}, {"sing", "sing"}}) {
    EXPECT_EQ(stem(word), want) << word;
  }
  using Words = std::set<std::string>;
  for (const auto& [title, want] : std::vector<std::pair<Json, Words>>{
           {"laptop, keyboard, typing", {"laptop", "keyboard", "typ"}},
           {"Woman typing on laptop keyboard", {"laptop", "keyboard", "typ"}},
           {"typing, work, writing", {"typ", "writ"}},
           {"young woman, office", {"young woman"}},
           {"a, b, c, d, e, f, mountain", {}},
           {nullptr, {}},
           {"TV on the wall", {"wall"}},
           {"works", {"work"}},
           {"Café—Paris", {"café", "pari"}}}) {
    EXPECT_EQ(motif(Json{{"title", title}}), want) << title.dump();
  }
}

class StillLooks : public ::testing::Test {
 protected:
  testing::TempDir dir_;
  std::string photo_ = (dir_ / "photo.png").string();
  std::string cropped_ = (dir_ / "cropped.png").string();
  std::string other_ = (dir_ / "other.png").string();
  void SetUp() override {
    testing::make_media(photo_, {"-f", "lavfi", "-i", "testsrc2=size=640x360", "-frames:v", "1"});
    // The central 80 % of the same picture, scaled back up: another source's crop of one photo.
    testing::make_media(cropped_, {"-i", photo_, "-vf", "crop=512:288,scale=800:450"});
    testing::make_media(other_, {"-f", "lavfi", "-i", "mandelbrot=size=640x360", "-frames:v", "1"});
  }
};

TEST_F(StillLooks, OnePhotographCroppedTwiceIsOneStill) {
  EXPECT_TRUE(same_photo(photo_, photo_));
  EXPECT_TRUE(same_photo(photo_, cropped_));
  EXPECT_TRUE(same_photo(cropped_, photo_));
  EXPECT_FALSE(same_photo(photo_, other_));
  EXPECT_FALSE(same_photo(photo_, ""));
  EXPECT_FALSE(same_photo(photo_, (dir_ / "missing.png").string()));
  EXPECT_EQ(thumb(photo_)->cols, 96);
  EXPECT_EQ(thumb(photo_)->rows, 54);
  EXPECT_EQ(core::picture::phash(photo_).size(), 16u);
  EXPECT_EQ(core::picture::phash((dir_ / "missing.png").string()), "");
  EXPECT_EQ(core::picture::hamming("", "ffff"), 64);
}

TEST_F(StillLooks, ALedgerFilesALookAlikeUnderTheEarlierStill) {
  Uses u;
  EXPECT_EQ(u.look("a", photo_), "a");
  EXPECT_EQ(u.look("b", cropped_), "a");
  EXPECT_FALSE(u.contains("b"));
  u.add("a");
  EXPECT_TRUE(u.contains("b"));
  u.add("b");
  EXPECT_TRUE(u.full("a"));
  EXPECT_EQ(u.look("b", cropped_), "a");
  EXPECT_EQ(u.look("c", other_), "c");
  // A key counted before its first look keeps its own key.
  u.add("d");
  EXPECT_EQ(u.look("d", photo_), "d");
  // A file that is no picture leaves no trace.
  const auto junk = dir_.write("junk.png", "not a picture").string();
  EXPECT_EQ(u.look("e", junk), "e");
  EXPECT_EQ(u.files.count("e"), 0u);
}

}  // namespace
}  // namespace kestrio::durvex::build
