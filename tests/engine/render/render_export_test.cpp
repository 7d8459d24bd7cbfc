// The whole render at full size: phone-like and generated sources of every kind go through every
// stage to a delivered MP4 and its SRT, a second render reuses all of its work, and a cancel
// during the segment stage leaves no partial export.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <string>

#include "base/errors.hpp"
#include "base/json_text.hpp"
#include "base/regex.hpp"
#include "render/ffrun.hpp"
#include "render/renderer.hpp"
#include "support/env.hpp"
#include "support/media.hpp"
#include "support/temp_dir.hpp"

namespace kestrio::render::renderer {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;

// A 1920x1080 test picture of `seconds`, with a tone when `tone`; cut fast, its quality is not
// what is tested.
void make_clip(const fs::path& path, double seconds, bool tone, int w = 1920, int h = 1080) {
  std::vector<std::string> args = {"-f", "lavfi", "-i", fmt::format("testsrc2=s={}x{}:r=30:d={}", w, h, seconds)};
  if (tone) args.insert(args.end(), {"-f", "lavfi", "-i", fmt::format("sine=f=440:d={}:sample_rate=48000", seconds)});
  args.insert(args.end(), {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"});
  if (tone) args.insert(args.end(), {"-c:a", "aac"});
  args.push_back(path.string());
  ffrun::run(args);
}

VideoItem item(const char* kind, double start, double end, const std::string& asset) {
  VideoItem v;
  v.kind = kind;
  v.start = start;
  v.end = end;
  v.asset = asset;
  return v;
}

// The cached work of a render (segments, joins, mixes) and when each was written; the final pass's
// caption file is written afresh by every render.
std::map<std::string, fs::file_time_type> cached_work(const fs::path& dir) {
  std::map<std::string, fs::file_time_type> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name.rfind("captions_", 0) != 0) out[name] = e.last_write_time();
  }
  return out;
}

TEST(RenderExport, FullSizeTimelineToMp4AndSrt) {
  TempDir dir;
  ScopedEnv data("PRAMBLE_DATA", (dir / "data").string());
  make_clip(dir / "one.mp4", 6.0, true);
  make_clip(dir / "two.mp4", 6.0, false);
  // A phone's portrait clip: landscape pixels with a display rotation of 90 degrees.
  make_clip(dir / "land.mp4", 2.0, false, 640, 360);
  ffrun::run({"-i", (dir / "land.mp4").string(), "-c", "copy", "-metadata:s:v:0", "rotate=90",
              (dir / "portrait.mp4").string()});
  cv::Mat logo(360, 480, CV_8UC4, cv::Scalar(40, 160, 240, 255));
  logo(cv::Rect(0, 0, 240, 360)).setTo(cv::Scalar(0, 0, 0, 0));  // half see-through
  cv::imwrite((dir / "logo.png").string(), logo);
  testing::make_test_tone(dir / "music.wav", 60.0, 220);
  auto resolve = [&](const std::string& asset) { return (dir / asset).string(); };

  Timeline tl;
  tl.mode = "durvex";
  tl.canvas = Canvas{1920, 1080, 30};
  VideoItem one = item("video", 0, 1.5, "one.mp4");
  one.keep_audio = true;
  VideoItem two = item("video", 1.0, 2.5, "two.mp4");
  two.source_in = 3.0;
  two.transition_in.type = "fade";
  two.transition_in.duration = 0.5;
  tl.tracks.video = {one, two, item("image", 2.5, 3.0, "logo.png"), item("video", 3.0, 3.5, "portrait.mp4")};
  AudioItem music;
  music.asset = "music.wav";
  music.start = 0;
  music.end = 3.5;
  music.gain_db = -12;
  tl.tracks.music = {music};
  CaptionItem cap;
  cap.start = 0;
  cap.end = 3.5;
  cap.words = {{"Hello", 0.2, 0.6}, {"world.", 0.7, 1.2}, {"Second", 2.0, 2.4}, {"line", 2.5, 2.9}};
  tl.tracks.captions = {cap};
  tl = validated(tl);

  const fs::path out = dir / "exports" / "Film.mp4";
  const fs::path work = dir / "cache" / "render";
  const RenderResult r = render(tl, resolve, out, work);
  EXPECT_EQ(r.frames, 105);
  ASSERT_TRUE(r.srt);
  EXPECT_EQ(*r.srt, dir / "exports" / "Film.srt");
  EXPECT_EQ(testing::read_file(*r.srt),
            "1\n00:00:00,200 --> 00:00:01,500\nHello world.\n\n2\n00:00:02,000 --> 00:00:03,200\nSecond line\n");

  const Json probe = ffrun::probe(out.string());
  ASSERT_EQ(probe["streams"].size(), 2u);
  const bool video_first = probe["streams"][0]["codec_type"] == "video";
  const Json& v = probe["streams"][video_first ? 0 : 1];
  const Json& a = probe["streams"][video_first ? 1 : 0];
  EXPECT_EQ(v["codec_name"], "h264");
  EXPECT_EQ(v["pix_fmt"], "yuv420p");
  EXPECT_EQ(v["width"], 1920);
  EXPECT_EQ(v["height"], 1080);
  EXPECT_EQ(v["r_frame_rate"], "30/1");
  EXPECT_EQ(a["codec_name"], "aac");
  EXPECT_EQ(a["sample_rate"], "48000");
  const double duration = std::stod(probe["format"]["duration"].get<std::string>());
  const std::string counted = ffrun::capture({"-i", out.string(), "-map", "0:v", "-f", "null", "-"});
  const auto frames = base::Regex(R"(frame=\s*(\d+))").find_all(counted);
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(std::stoi(*frames.back().group(1)), static_cast<int>(base::round_half_even(duration * 30)));
  EXPECT_EQ(std::stoi(*frames.back().group(1)), 105);

  // Again: every segment, the join and the mix are found; nothing in the work folder changes.
  const auto before = cached_work(work);
  render(tl, resolve, out, work);
  EXPECT_EQ(cached_work(work), before);

  // A cancel once the segment stage is under way (a changed item gives it work) leaves no export.
  tl.tracks.video[3].end = 3.4;
  RenderOptions stopped;
  bool started = false;
  stopped.on_progress = [&](const std::string& stage, double) {
    if (stage == "segments" && !started) {
      started = true;
      stopped.cancel.cancel();
    }
  };
  const fs::path other = dir / "exports" / "Other.mp4";
  EXPECT_THROW(render(tl, resolve, other, work, stopped), base::Cancelled);
  EXPECT_TRUE(started);
  EXPECT_FALSE(fs::exists(other));
  EXPECT_FALSE(fs::exists(dir / "exports" / "Other.srt"));
  for (const auto& e : fs::directory_iterator(out.parent_path()))
    EXPECT_EQ(e.path().filename().string().find(".part"), std::string::npos) << e.path();
}

}  // namespace
}  // namespace kestrio::render::renderer
