#include "render/segments.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <thread>

#include "base/regex.hpp"
#include "support/media.hpp"
#include "support/temp_dir.hpp"

namespace kestrio::render::segments {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using Args = std::vector<std::string>;

VideoItem video_item(const char* kind, double start, double end) {
  VideoItem v;
  v.kind = kind;
  v.start = start;
  v.end = end;
  return v;
}

// The arguments between the inputs and the encoder list: {inputs..., "-filter_complex", graph}.
std::string graph_of(const Args& args) {
  for (std::size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == "-filter_complex") return args[i + 1];
  return "";
}

TEST(SegmentCommand, FrameSpans) {
  EXPECT_EQ(frame_span(0.25, 0.75, 30), 14);
  EXPECT_EQ(frame_span(1.0, 1.01, 30), 1);
  EXPECT_EQ(frame_span(0, 3, 30), 90);
  for (double a : {0.0, 0.37, 1.01}) {
    for (double b : {2.013, 2.5}) {
      const double c = 4.98;
      EXPECT_EQ(frame_span(a, b, 30) + frame_span(b, c, 30), frame_span(a, c, 30)) << a << " " << b;
    }
  }
}

TEST(SegmentCommand, WorkedStillAndClip) {
  const Canvas c;
  VideoItem still = video_item("image", 0, 3);
  still.motion.type = "kenburns";
  const Args s = build_command(still, c, "/p/a.jpg", "/w/out.mp4");
  EXPECT_EQ(Args(s.begin(), s.begin() + 2), (Args{"-i", "/p/a.jpg"}));
  EXPECT_EQ(graph_of(s),
            "[0:v]scale=5760:3240:force_original_aspect_ratio=increase:flags=lanczos,crop=5760:3240[fit];[fit]zoompan="
            "z='(1.0+(0.1499999999999999)*(on/89))':x='clip((0.5+(0.0)*(on/89))*iw-iw/zoom/2,0,iw-iw/zoom)':y='clip(("
            "0.5+(0.0)*(on/89))*ih-ih/zoom/2,0,ih-ih/zoom)':d=90:s=1920x1080:fps=30[moved];[moved]setsar=1,format="
            "yuv420p[v]");
  const Args tail = {"-map", "[v]", "-frames:v", "90", "-r", "30"};
  EXPECT_EQ(Args(s.begin() + 4, s.begin() + 10), tail);
  EXPECT_EQ(s.back(), "/w/out.mp4");
  const Args enc = intermediate();
  EXPECT_EQ(Args(s.end() - 1 - static_cast<long>(enc.size()), s.end() - 1), enc);
  EXPECT_EQ(Args(enc.end() - 3, enc.end()), (Args{"-bf", "0", "-an"}));

  VideoItem clip = video_item("video", 10, 14);
  clip.source_in = 2.5;
  clip.speed = 1.25;
  clip.loop = false;
  ffrun::MediaInfo info;
  info.duration = 6;
  const Args v = build_command(clip, c, "/p/c.mp4", "/w/o.mp4", info);
  EXPECT_EQ(Args(v.begin(), v.begin() + 4), (Args{"-ss", "2.500", "-i", "/p/c.mp4"}));
  EXPECT_EQ(graph_of(v),
            "[0:v]setpts=PTS/1.25,fps=30[rate];[rate]scale=1920:1080:force_original_aspect_ratio=increase:flags=lanczos,"
            "crop=1920:1080[fit];[fit]tpad=stop_mode=clone:stop_duration=2.200[padded];[padded]setsar=1,format=yuv420p[v]");
  EXPECT_EQ(v[v.size() - 4 - enc.size()], "120");
}

TEST(SegmentCommand, Variations) {
  const Canvas c;
  VideoItem colour = video_item("color", 0, 1);
  colour.motion.type = "kenburns";
  const Args col = build_command(colour, c, "", "o.mp4");
  EXPECT_EQ(col[3], "color=c=#000000:s=1920x1080:r=30");
  EXPECT_EQ(graph_of(col), "[0:v]null[pre];[pre]setsar=1,format=yuv420p[v]");

  VideoItem flat = video_item("image", 0, 1);
  const Args flat_args = build_command(flat, c, "a.jpg", "o.mp4");
  EXPECT_EQ(Args(flat_args.begin(), flat_args.begin() + 6), (Args{"-loop", "1", "-framerate", "30", "-i", "a.jpg"}));
  EXPECT_NE(graph_of(build_command(flat, c, "a.jpg", "o.mp4")).find("scale=1920:1080"), std::string::npos);
  VideoItem big = flat;
  big.motion.type = "kenburns";
  EXPECT_NE(graph_of(build_command(big, Canvas{3840, 2160, 30}, "a.jpg", "o.mp4")).find("scale=7680:4320"),
            std::string::npos);
  EXPECT_NE(graph_of(build_command(big, Canvas{7680, 4320, 30}, "a.jpg", "o.mp4")).find("scale=7680:4320"),
            std::string::npos);

  VideoItem eased = big;
  eased.motion.ease = true;
  EXPECT_NE(graph_of(build_command(eased, c, "a.jpg", "o.mp4")).find("((on/29)*(on/29)*(3-2*(on/29)))"), std::string::npos);
  VideoItem one = big;
  one.end = 1.0 / 30;
  EXPECT_NE(graph_of(build_command(one, c, "a.jpg", "o.mp4")).find("(on/1)"), std::string::npos);

  VideoItem v = video_item("video", 0, 4);
  v.loop = false;
  v.speed = 1.0000005;
  ffrun::MediaInfo info;
  info.duration = 2;
  EXPECT_EQ(graph_of(build_command(v, c, "c.mp4", "o.mp4", info)).substr(0, 18), "[0:v]fps=30[rate];");
  v.speed = 2.0;
  info.duration = 100;
  EXPECT_EQ(graph_of(build_command(v, c, "c.mp4", "o.mp4", info)).substr(0, 31), "[0:v]setpts=PTS/2,fps=30[rate];");
  v.speed = 1.0;
  v.source_in = 0.0004;
  EXPECT_EQ(build_command(v, c, "c.mp4", "o.mp4")[1], "0.000");
  // No hold: a looping clip, a start past the end, an exact fill.
  for (auto [loop, dur, in] : {std::tuple{true, 2.0, 0.0}, std::tuple{false, 2.0, 2.5}, std::tuple{false, 4.0, 0.0}}) {
    v.loop = loop;
    v.source_in = in;
    info.duration = dur;
    EXPECT_EQ(graph_of(build_command(v, c, "c.mp4", "o.mp4", info)).find("tpad"), std::string::npos) << dur;
  }
  // A source of unknown length holds its last frame for the whole item (and a second).
  v.loop = false;
  v.source_in = 0;
  EXPECT_NE(graph_of(build_command(v, c, "c.mp4", "o.mp4")).find("tpad=stop_mode=clone:stop_duration=5.000"),
            std::string::npos);
  v.fit = "blur";
  EXPECT_NE(graph_of(build_command(v, c, "c.mp4", "o.mp4")).find("gblur=sigma=40,lutyuv=y='max(val-30,16)'"),
            std::string::npos);
}

TEST(SegmentOpaque, WhiteBackedCopiesOnlyForSeeThroughPictures) {
  TempDir dir;
  const std::string jpg = (dir / "photo.jpg").string();
  EXPECT_EQ(opaque(jpg), jpg) << "not opened";
  EXPECT_EQ(opaque((dir / "gone.png").string()), (dir / "gone.png").string());

  cv::Mat solid(8, 8, CV_8UC4, cv::Scalar(0, 0, 255, 255));
  const std::string logo = (dir / "LOGO.PNG").string();
  cv::imwrite(logo, solid);
  EXPECT_EQ(opaque(logo), logo);
  EXPECT_FALSE(fs::exists(logo + ".white.png"));

  solid.at<cv::Vec4b>(0, 0) = cv::Vec4b(0, 0, 0, 128);
  cv::imwrite(logo, solid);
  const std::string white = opaque(logo);
  ASSERT_EQ(white, logo + ".white.png");
  const cv::Mat copy = cv::imread(white, cv::IMREAD_UNCHANGED);
  ASSERT_EQ(copy.channels(), 3);
  EXPECT_EQ(copy.at<cv::Vec3b>(0, 0), cv::Vec3b(127, 127, 127)) << "half black, half white";
  EXPECT_EQ(copy.at<cv::Vec3b>(1, 1), cv::Vec3b(0, 0, 255));
  const auto made = fs::last_write_time(white);
  EXPECT_EQ(opaque(logo), white);
  EXPECT_EQ(fs::last_write_time(white), made) << "reused while fresh";
  // Saved again (a new picture, a later time): the copy is made again from it. File times can be
  // coarser than this test is quick, so the new copy is told by its pixels.
  solid.at<cv::Vec4b>(1, 1) = cv::Vec4b(0, 255, 0, 255);
  cv::imwrite(logo, solid);
  fs::last_write_time(logo, made + std::chrono::seconds(5));
  EXPECT_EQ(opaque(logo), white);
  EXPECT_EQ(cv::imread(white).at<cv::Vec3b>(1, 1), cv::Vec3b(0, 255, 0)) << "made again after the source changed";

  // An opaque GIF still becomes a PNG of its first frame.
  const fs::path gif = dir / "anim.gif";
  ffrun::run({"-f", "lavfi", "-i", "testsrc=s=32x16:d=0.2:r=10", gif.string()});
  const std::string gif_white = opaque(gif.string());
  ASSERT_EQ(gif_white, gif.string() + ".white.png");
  EXPECT_EQ(cv::imread(gif_white).cols, 32);
  dir.write("broken.webp", "not a picture");
  EXPECT_EQ(opaque((dir / "broken.webp").string()), (dir / "broken.webp").string());
}

TEST(SegmentCommand, RendersExactFramesAtCanvasSize) {
  TempDir dir;
  const Canvas c{320, 180, 25};
  const fs::path clip = dir / "clip.mp4";
  testing::make_test_video(clip, 1.0, 160, 120, 25, false);
  testing::make_test_image(dir / "still.png", 50, 40);
  VideoItem still = video_item("image", 0.3, 1.1);
  still.motion.type = "kenburns";
  VideoItem colour = video_item("color", 0, 0.5);
  VideoItem shortclip = video_item("video", 2, 4);  // the clip runs out after 1 s: its last frame is held
  shortclip.loop = false;
  struct Case {
    VideoItem item;
    std::string src;
  };
  for (const Case& k : {Case{still, (dir / "still.png").string()}, Case{colour, ""}, Case{shortclip, clip.string()}}) {
    const fs::path out = dir / (k.item.kind + ".mp4");
    std::optional<ffrun::MediaInfo> info;
    if (k.item.kind == "video") info = ffrun::media_info(k.src);
    ffrun::run(build_command(k.item, c, k.src, out.string(), info));
    const Json probe = ffrun::probe(out.string());
    const Json& stream = probe["streams"][0];
    EXPECT_EQ(stream["width"], 320) << k.item.kind;
    EXPECT_EQ(stream["height"], 180);
    EXPECT_EQ(stream["pix_fmt"], "yuv420p");
    EXPECT_EQ(probe["streams"].size(), 1u) << "picture only";
    const std::string frames = ffrun::capture({"-i", out.string(), "-map", "0:v", "-f", "null", "-"});
    const auto counts = base::Regex(R"(frame=\s*(\d+))").find_all(frames);
    ASSERT_FALSE(counts.empty());
    EXPECT_EQ(std::stoi(*counts.back().group(1)), frame_span(k.item.start, k.item.end, 25)) << k.item.kind;
  }
}

}  // namespace
}  // namespace kestrio::render::segments

namespace kestrio::render::segments {
namespace {

TEST(SegmentCache, KeysCoverWhatChangesPixelsOnly) {
  TempDir dir;
  const std::string src = dir.write("a.jpg", "x").string();
  const Canvas c;
  VideoItem base = video_item("image", 0, 2);
  const std::string key = cache_key(base, c, src);
  EXPECT_EQ(key.size(), 20u);

  VideoItem moved = base;  // same length elsewhere, other id, audio and transition: the same segment
  moved.start = 10;
  moved.end = 12;
  moved.id = "other";
  moved.transition_in.type = "fade";
  moved.transition_in.duration = 0.5;
  moved.audio_gain_db = -3;
  moved.graphic = Json{{"layers", Json::array()}};
  moved.speed = 1.5;  // an image's speed never counts
  EXPECT_EQ(cache_key(moved, c, src), key);

  VideoItem eased = base;
  eased.motion.ease = true;
  EXPECT_NE(cache_key(eased, c, src), key);
  VideoItem longer = base;
  longer.end = 2.5;
  EXPECT_NE(cache_key(longer, c, src), key);

  VideoItem clip = video_item("video", 0, 2);
  const std::string clip_key = cache_key(clip, c, src);
  clip.speed = 1.5;
  EXPECT_NE(cache_key(clip, c, src), clip_key);

  // The source's size and whole-second time count.
  const auto t = fs::last_write_time(src);
  fs::last_write_time(src, t + std::chrono::seconds(3));
  EXPECT_NE(cache_key(base, c, src), key);
  VideoItem colour = video_item("color", 0, 2);
  EXPECT_EQ(cache_key(colour, c, ""), cache_key(colour, c, ""));
  EXPECT_THROW(cache_key(base, c, (dir / "gone.jpg").string()), fs::filesystem_error);

  VideoItem shot = video_item("graphic", 0, 2);
  const std::string named = dir.write("pic.png", "12345").string();
  shot.graphic = Json{{"background", {{"asset", named}}}, {"layers", Json::array({Json{{"text", "relative/x.png"}}})}};
  const std::string g = graphic_key(shot, c);
  EXPECT_EQ(g.size(), 20u);
  EXPECT_EQ(g[0], 'g');
  dir.write("pic.png", "123456");
  EXPECT_NE(graphic_key(shot, c), g) << "a named file of another size";
  EXPECT_EQ(strings(Json{{"a", "x"}, {"b", Json::array({1, "y", Json{{"k", "z"}}})}, {"c", nullptr}}),
            (std::vector<std::string>{"x", "y", "z"}));
  EXPECT_EQ(with_clip(Json{{"background", {{"asset", "@clip"}, {"dim", 1}}}}, "/c/seg.mp4")["background"],
            (Json{{"asset", "/c/seg.mp4"}, {"dim", 1}}));
  EXPECT_EQ(with_clip(Json{{"background", {{"asset", "a.png"}}}}, "/c/seg.mp4")["background"]["asset"], "a.png");
}

TEST(SegmentCache, RotatedPhoneClipsAreUpright) {
  TempDir dir;
  const fs::path land = dir / "land.mp4", rotated = dir / "rotated.mp4";
  ffrun::run({"-f", "lavfi", "-i", "color=c=white:s=320x180:d=1:r=25", "-c:v", "libx264", "-pix_fmt", "yuv420p",
              land.string()});
  // A phone's portrait clip: landscape pixels with a display rotation of 90 degrees.
  ffrun::run({"-i", land.string(), "-c", "copy", "-metadata:s:v:0", "rotate=90", rotated.string()});
  VideoItem v = video_item("video", 0, 0.5);
  v.fit = "contain";
  const fs::path cache = dir / "cache";
  fs::create_directories(cache);
  const fs::path seg = render(v, Canvas{320, 180, 25}, rotated.string(), cache);
  const fs::path still = dir / "frame.png";
  ffrun::run({"-i", seg.string(), "-frames:v", "1", still.string()});
  const cv::Mat frame = cv::imread(still.string());
  // Upright, the white picture is 180 wide by 320 high, contained between black bars at the sides.
  EXPECT_LT(frame.at<cv::Vec3b>(90, 5)[0], 40) << "left bar";
  EXPECT_GT(frame.at<cv::Vec3b>(90, 160)[0], 200) << "picture in the middle";
}

TEST(SegmentCache, RenderOnceThenFindTheFile) {
  TempDir dir;
  const Canvas c{320, 180, 25};
  const fs::path cache = dir / "cache";
  fs::create_directories(cache);
  const fs::path clip = dir / "clip.mp4";
  testing::make_test_video(clip, 1.0, 160, 120, 25, false);
  VideoItem item = video_item("video", 0, 0.8);
  int calls = 0;
  ffrun::RunOptions run;
  run.on_progress = [&](double) { ++calls; };
  const fs::path out = render(item, c, clip.string(), cache, run);
  EXPECT_EQ(out.filename().string(), "seg_" + cache_key(item, c, clip.string()) + ".mp4");
  EXPECT_GT(calls, 0);
  calls = 0;
  const auto made = fs::last_write_time(out);
  VideoItem later = item;
  later.start = 5;
  later.end = 5.8;
  EXPECT_EQ(render(later, c, clip.string(), cache, run), out);
  EXPECT_EQ(calls, 0) << "a cache hit reports nothing";
  EXPECT_EQ(fs::last_write_time(out), made);

  const fs::path sound = dir / "sound.wav";
  testing::make_test_tone(sound, 0.5);
  try {
    render(item, c, sound.string(), cache);
    ADD_FAILURE();
  } catch (const ffrun::RenderError& e) {
    EXPECT_EQ(std::string(e.what()), sound.string() + " has no video stream");
  }
  VideoItem shot = video_item("graphic", 0, 1);
  shot.graphic = Json{{"layers", Json::array()}};
  EXPECT_THROW(render(shot, c, "", cache), ffrun::RenderError);
  for (const auto& e : fs::directory_iterator(cache)) EXPECT_EQ(e.path(), out) << "no part file left";
}

}  // namespace
}  // namespace kestrio::render::segments
