#include "render/photomove.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <string>
#include <vector>

#include "core/cutout.hpp"
#include "core/models.hpp"
#include "engine/core/stand_ins.hpp"
#include "render/segments.hpp"
#include "support/env.hpp"
#include "support/temp_dir.hpp"

namespace kestrio::render::photomove {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;

Motion move(double z0, double z1, double x0 = 0.5, double x1 = 0.5, double y0 = 0.5, double y1 = 0.5) {
  Motion m;
  m.type = "kenburns";
  m.start_zoom = z0;
  m.end_zoom = z1;
  m.start_x = x0;
  m.end_x = x1;
  m.start_y = y0;
  m.end_y = y1;
  m.depth = true;
  return m;
}

VideoItem photo_item(double seconds) {
  VideoItem v;
  v.kind = "image";
  v.start = 0;
  v.end = seconds;
  v.motion = move(1.0, 1.15);
  return v;
}

TEST(PhotoMoveMath, EasingDepthAndCrops) {
  for (const auto& [p, want] : std::vector<std::pair<double, double>>{
           {-1, 0}, {0, 0}, {0.25, 0.15625}, {0.5, 0.5}, {0.75, 0.84375}, {1, 1}, {2, 1}})
    EXPECT_DOUBLE_EQ(ease(p), want) << p;
  EXPECT_DOUBLE_EQ(depth(move(1.0, 1.0)), 0.05);
  EXPECT_DOUBLE_EQ(depth(move(1.0, 1.15)), 0.095);
  EXPECT_DOUBLE_EQ(depth(move(1.0, 2.0, 0.1, 0.9)), 0.12);

  // Zoom 1 shows the whole picture; a centre near the edge stops at it.
  EXPECT_EQ(box(move(1.0, 1.0), 0.3, 200, 100), (Box{0, 0, 200, 100}));
  EXPECT_EQ(box(move(2.0, 2.0, 0.0, 0.0, 1.0, 1.0), 0.5, 200, 100), (Box{0, 50, 100, 100}));
  // Linear without the ease flag, eased with it.
  Motion lin = move(1.0, 2.0);
  EXPECT_DOUBLE_EQ(box(lin, 0.25, 200, 100)[2] - box(lin, 0.25, 200, 100)[0], 200 / 1.25);
  lin.ease = true;
  EXPECT_DOUBLE_EQ(box(lin, 0.25, 200, 100)[2] - box(lin, 0.25, 200, 100)[0], 200 / 1.15625);

  const std::pair<double, double> centre{100, 50}, half{20, 10};
  const Box whole{0, 0, 200, 100};
  // A zoom in (or a pure pan) grows the subject from 1 to 1 + depth; a zoom out sheds it.
  EXPECT_EQ(subject_box(move(1.0, 1.15), 0, whole, centre, half), whole);
  const Box in_end = subject_box(move(1.0, 1.15), 1, whole, centre, half);
  EXPECT_DOUBLE_EQ(in_end[2] - in_end[0], 200 / 1.095);
  const Box pan_end = subject_box(move(1.0, 1.0, 0.4, 0.6), 1, whole, centre, half);
  const double grow = 1 + depth(move(1.0, 1.0, 0.4, 0.6));
  EXPECT_DOUBLE_EQ(pan_end[2] - pan_end[0], 200 / grow);
  // Drift only along the axis that pans: right by hw x room, none vertically.
  const double room = (grow - 1) * DRIFT / grow;
  EXPECT_DOUBLE_EQ(pan_end[0], 100 - 100 / grow + 20 * room);
  EXPECT_DOUBLE_EQ(pan_end[1], 50 - 50 / grow);
  const Box out_start = subject_box(move(1.15, 1.0), 0, whole, centre, half);
  EXPECT_DOUBLE_EQ(out_start[2] - out_start[0], 200 / 1.095);
  EXPECT_EQ(subject_box(move(1.15, 1.0), 1, whole, centre, half), whole);
  // The subject's crop stays inside the picture, also for a subject at its edge.
  for (double p : {0.0, 0.5, 1.0}) {
    const Motion m = move(1.0, 1.3, 0.2, 0.8);
    const Box sb = subject_box(m, p, box(m, p, 200, 100), {190, 50}, {10, 10});
    EXPECT_GE(sb[0], 0);
    EXPECT_LE(sb[2], 200);
  }

  const cv::Mat tall(100, 50, CV_8UC1, cv::Scalar(7));
  const cv::Mat covered = cover(tall, 80, 40);
  EXPECT_EQ(covered.cols, 80);
  EXPECT_EQ(covered.rows, 40);
}

TEST(PhotoMoveMath, OnlyDeepCoveredStillsMove) {
  EXPECT_TRUE(can_move(photo_item(1)));
  std::vector<VideoItem> not_moving;
  for (const char* kind : {"video", "color", "graphic"}) {
    not_moving.push_back(photo_item(1));
    not_moving.back().kind = kind;
  }
  not_moving.push_back(photo_item(1));
  not_moving.back().motion.type = "none";
  not_moving.push_back(photo_item(1));
  not_moving.back().motion.depth = false;
  for (const char* fit : {"contain", "blur"}) {
    not_moving.push_back(photo_item(1));
    not_moving.back().fit = fit;
  }
  for (const auto& item : not_moving) {
    EXPECT_FALSE(can_move(item)) << item.kind << " " << item.fit;
    // No file is read: the photo does not exist.
    EXPECT_FALSE(render(item, Canvas{64, 36, 30}, "/nonexistent/photo.png", "/nonexistent/out.mp4", 3));
  }
}

class MovingPhoto : public ::testing::Test {
 protected:
  void TearDown() override {
    core::cutout::detail::unload();
    core::models::detail::replace_records({});
  }
  // A dark photo with a bright block (the stand-in model's subject) of `bw` x `bh` at (x, y).
  fs::path photo(const std::string& name, int w, int h, cv::Rect block) {
    cv::Mat bgr(h, w, CV_8UC3, cv::Scalar(10, 20, 30));
    if (block.area() > 0) bgr(block).setTo(cv::Scalar(255, 255, 255));
    const fs::path p = dir_ / name;
    cv::imwrite(p.string(), bgr);
    return p;
  }
  std::vector<fs::path> files() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir_.path())) out.push_back(e.path().filename());
    return out;
  }
  TempDir data_;
  TempDir dir_{"kestrio-moving"};
  ScopedEnv env_{"PRAMBLE_DATA", data_.path().string()};
  ScopedEnv memory_{"PRAMBLE_MEMORY_AVAILABLE", "1000"};
  Canvas canvas_{320, 180, 30};
};

TEST_F(MovingPhoto, WritesExactFramesAndCleansUpOnCancel) {
  core::testing_models::install_stand_ins({"birefnet-lite"});
  const fs::path src = photo("car.png", 640, 360, cv::Rect(220, 110, 200, 140));
  const fs::path out = dir_ / "moved.mp4";
  std::vector<double> seen;
  ffrun::RunOptions run;
  run.on_progress = [&](double f) { seen.push_back(f); };
  ASSERT_EQ(render(photo_item(1.0), canvas_, src.string(), out, 20, run), out);
  EXPECT_EQ(seen, (std::vector<double>{0.0, 15.0 / 20, 1.0}));
  const ffrun::MediaInfo info = ffrun::media_info(out.string());
  EXPECT_EQ(info.width, 320);
  EXPECT_EQ(info.height, 180);
  EXPECT_FALSE(info.has_audio);
  EXPECT_NEAR(info.duration, 20.0 / 30, 0.02);

  // A cancel seen in the frame loop stops FFmpeg, removes the part file and leaves `out` alone.
  const auto before = fs::last_write_time(out);
  ffrun::RunOptions stop;
  int frames_seen = 0;
  stop.on_progress = [&](double) {
    if (++frames_seen == 2) stop.cancel.cancel();
  };
  try {
    render(photo_item(2.0), canvas_, src.string(), out, 60, stop);
    ADD_FAILURE() << "not cancelled";
  } catch (const base::Cancelled& e) {
    EXPECT_STREQ(e.what(), "Cancelled.");
  }
  EXPECT_EQ(fs::last_write_time(out), before);
  for (const auto& f : files()) EXPECT_EQ(f.string().find(".part"), std::string::npos) << f;
}

TEST_F(MovingPhoto, DeclinesWithoutASubjectAndTheSegmentFallsBackUnderItsOwnKey) {
  const fs::path dark = photo("dark.png", 640, 360, cv::Rect());
  const fs::path car = photo("car.png", 640, 360, cv::Rect(220, 110, 200, 140));
  const VideoItem item = photo_item(0.5);
  const fs::path cache = dir_ / "cache";
  fs::create_directories(cache);

  // The model is not installed: nothing moves, and the plain move is cached under the key of the
  // same item without depth, so a later render still makes the moving photo.
  ASSERT_FALSE(render(item, canvas_, car.string(), dir_ / "none.mp4", 15));
  VideoItem plain = item;
  plain.motion.depth = false;
  const fs::path fallback = segments::render(item, canvas_, car.string(), cache);
  EXPECT_EQ(fallback, cache / ("seg_" + segments::cache_key(plain, canvas_, car.string()) + ".mp4"));
  const fs::path deep = cache / ("seg_" + segments::cache_key(item, canvas_, car.string()) + ".mp4");
  EXPECT_FALSE(fs::exists(deep));

  core::testing_models::install_stand_ins({"birefnet-lite"});
  EXPECT_EQ(segments::render(item, canvas_, car.string(), cache), deep);
  EXPECT_EQ(ffrun::media_info(deep.string()).width, 320);
  // A photo without a clear subject, and one whose subject the cover crop cuts away, start nothing.
  EXPECT_FALSE(render(item, canvas_, dark.string(), dir_ / "none.mp4", 15));
  const fs::path edge = photo("edge.png", 1200, 180, cv::Rect(0, 0, 100, 180));
  EXPECT_FALSE(render(item, canvas_, edge.string(), dir_ / "none.mp4", 15));
  EXPECT_FALSE(fs::exists(dir_ / "none.mp4"));
}

}  // namespace
}  // namespace kestrio::render::photomove
