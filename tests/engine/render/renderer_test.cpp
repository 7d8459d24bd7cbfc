#include "render/renderer.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/errors.hpp"
#include "base/regex.hpp"
#include "base/text.hpp"
#include "core/system.hpp"
#include "render/captions.hpp"
#include "support/env.hpp"
#include "support/media.hpp"
#include "support/temp_dir.hpp"

namespace kestrio::render::renderer {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;

VideoItem item(const char* kind, double start, double end, std::string asset = "") {
  VideoItem v;
  v.kind = kind;
  v.start = start;
  v.end = end;
  v.asset = std::move(asset);
  return v;
}

TEST(RenderParts, ProgressEncoderAndCap) {
  std::vector<std::pair<std::string, double>> seen;
  Progress p([&](const std::string& s, double f) { seen.emplace_back(s, f); });
  p.set("segments", 0.5);
  EXPECT_EQ(seen.back(), std::make_pair(std::string("segments"), 0.275));
  p.set("segments", 1.0);
  p.set("assemble", 1.0);
  EXPECT_EQ(seen.back().second, 0.65);
  p.set("audio", 1.0);
  p.set("final", 1.0);
  EXPECT_EQ(seen.back().second, 1.0);
  Progress silent(nullptr);
  silent.set("final", 1.0);

  struct Cap {
    int height;
    const char* rate;
    const char* buf;
  };
  for (const Cap& c : {Cap{720, "7.5M", "15M"}, Cap{1080, "12M", "24M"}, Cap{1440, "24M", "48M"}, Cap{1441, "45M", "90M"},
                       Cap{2160, "45M", "90M"}})
    EXPECT_EQ(x264_cap(c.height), (std::vector<std::string>{"-maxrate", c.rate, "-bufsize", c.buf})) << c.height;

  ScopedEnv big("PRAMBLE_SMALL_MACHINE", "0");
  ScopedEnv roomy("PRAMBLE_MEMORY_AVAILABLE", "0.9");
  const std::vector<std::string> best = {"-c:v", "libx264", "-preset", "medium", "-crf", "18", "-maxrate", "12M",
                                         "-bufsize", "24M", "-pix_fmt", "yuv420p", "-profile:v", "high"};
  EXPECT_EQ(encoder_args("best", 1080), best);
  if (!core::system::hardware_h264()) {
    EXPECT_EQ(encoder_args("fast", 1080), best);
  }
}

TEST(RenderParts, ResolveSoundEffectsAndFilterValues) {
  TempDir dir;
  const std::string file = dir.write("clip.mp4", "x").string();
  EXPECT_EQ(resolve_asset([&](const std::string&) { return file; }, "a"), file);
  struct Case {
    std::string returned;
    const char* message;
  };
  for (const Case& c : {Case{"", "Missing media for 'my_media:9' (looked for None). Relink it in the project."},
                        Case{dir.path().string(), nullptr}, Case{(dir / "moved.mp4").string(), nullptr}}) {
    try {
      resolve_asset([&](const std::string&) { return c.returned; }, "my_media:9");
      ADD_FAILURE();
    } catch (const ffrun::RenderError& e) {
      const std::string want = c.message ? c.message
                                         : "Missing media for 'my_media:9' (looked for " + c.returned +
                                               "). Relink it in the project.";
      EXPECT_EQ(std::string(e.what()), want);
    }
  }

  ScopedEnv data("PRAMBLE_DATA", (dir / "data").string());
  Timeline tl;
  tl.mode = "durvex";
  AudioItem fx;
  fx.asset = "sfx:soft/pop_1";
  fx.start = 3.0;
  fx.end = 3.6;
  fx.gain_db = -11;
  AudioItem library = fx;
  library.asset = "music:boom";
  tl.tracks.sfx = {fx, library};
  const auto srcs = sfx_srcs(tl);
  ASSERT_EQ(srcs.size(), 1u);
  EXPECT_EQ(srcs[0].start, 3.0);
  EXPECT_NEAR(srcs[0].duration, 0.6, 1e-12);
  EXPECT_EQ(srcs[0].gain_db, -11);
  EXPECT_TRUE(fs::is_regular_file(srcs[0].path));

  // Names with the graph's own characters stay one value: FFmpeg reads the file they name.
  const std::vector<std::string> names = {"plain.ass", "a:b.ass", "it's.ass", "x,y;z.ass", "[br]ack.ass", "back\\slash.ass"};
  for (const std::string& name : names) {
    fs::path path = dir / name;
    OverlayItem hi;
    hi.text = "Hi";
    hi.start = 0;
    hi.end = 1;
    ASSERT_TRUE(captions::build_ass(path, Canvas{64, 36, 10}, CaptionStyle{}, {}, {hi}));
    EXPECT_NO_THROW(ffrun::run({"-f", "lavfi", "-i", "color=s=64x36:d=0.3", "-vf", "ass=" + ffrun::filter_value(name),
                                "-f", "null", "-"},
                               ffrun::RunOptions{0, {}, {}, dir.path()}))
        << name;
  }
}

TEST(RenderParts, CaptionBandAndSegmentPlan) {
  Timeline tl;
  tl.mode = "durvex";
  VideoItem shot = item("graphic", 10, 12);
  shot.graphic = Json{{"layers", Json::array()}};
  VideoItem marked = shot;
  marked.start = 12;
  marked.end = 14;
  tl.tracks.video = {shot, marked};
  CaptionItem cap;
  cap.start = 12.0;
  cap.end = 13.5;
  cap.words = {{"hi", 12.1, 12.3}};
  tl.tracks.captions = {cap};
  Timeline copy = tl;
  clear_caption_band(copy);
  EXPECT_FALSE(copy.tracks.video[0].graphic.contains("captions")) << "only touching";
  EXPECT_EQ(copy.tracks.video[1].graphic["captions"], true);
  EXPECT_EQ(copy.tracks.video[1].graphic["layers"], Json::array());
  copy = tl;
  copy.caption_style.burn = false;
  EXPECT_FALSE(clear_caption_band(copy).tracks.video[1].graphic.contains("captions"));

  TempDir dir;
  const std::string src = dir.write("c.mp4", "x").string();
  auto resolve = [&](const std::string&) { return src; };
  Timeline t2;
  t2.mode = "durvex";
  VideoItem a = item("video", 1.5, 4.0, "a");
  VideoItem b = item("video", 3.5, 6.0, "b");
  b.transition_in.type = "fade";
  b.transition_in.duration = 0.5;
  VideoItem col = item("color", 6.0 + 1.0 / 30, 7.0);
  t2.tracks.video = {a, b, col};
  const auto plan = plan_segments(t2, 300, resolve);
  ASSERT_EQ(plan.size(), 6u);
  EXPECT_EQ(plan[0].item.id, "gap0");
  EXPECT_EQ(plan[0].frames, 45);
  EXPECT_EQ(plan[2].fade, 15);
  EXPECT_EQ(plan[3].item.id, "gap180");
  EXPECT_EQ(plan[3].frames, 1);
  EXPECT_EQ(plan[4].source, "") << "colours are never resolved";
  EXPECT_EQ(plan[5].item.id, "gap210");
  EXPECT_EQ(plan[5].frames, 90);
  int sum = 0;
  for (std::size_t i = 0; i < plan.size(); ++i) sum += plan[i].frames - (i ? plan[i].fade : 0);
  EXPECT_EQ(sum, 300);
  Timeline empty;
  empty.mode = "durvex";
  EXPECT_EQ(plan_segments(empty, 30, resolve).size(), 1u);
  EXPECT_THROW(plan_segments(t2, 300, [](const std::string&) { return std::string(); }), ffrun::RenderError);
}

// A small whole render: two clips with a 0.5 s fade, one with sound kept, narration, music, burned
// captions; then again from the cache; then cancelled.
TEST(Render, ExportsTheTimelineAndReusesItsWork) {
  TempDir dir;
  ScopedEnv data("PRAMBLE_DATA", (dir / "data").string());
  testing::make_test_video(dir / "one.mp4", 2.0, 320, 240, 30, true);
  testing::make_test_video(dir / "two.mp4", 2.0, 320, 240, 30, false);
  testing::make_test_tone(dir / "voice.wav", 3.0, 440);
  testing::make_test_tone(dir / "music.wav", 4.0, 220);
  auto resolve = [&](const std::string& asset) { return (dir / asset).string(); };

  Timeline tl;
  tl.mode = "durvex";
  tl.canvas = Canvas{320, 180, 30};
  VideoItem one = item("video", 0, 2.0, "one.mp4");
  one.keep_audio = true;
  VideoItem two = item("video", 1.5, 3.5, "two.mp4");
  two.transition_in.type = "fade";
  two.transition_in.duration = 0.5;
  tl.tracks.video = {one, two};
  AudioItem voice;
  voice.asset = "voice.wav";
  voice.start = 0;
  voice.end = 3.0;
  AudioItem music = voice;
  music.asset = "music.wav";
  music.end = 3.5;
  tl.tracks.voice = {voice};
  tl.tracks.music = {music};
  CaptionItem cap;
  cap.start = 0;
  cap.end = 3.0;
  cap.words = {{"Hello", 0.1, 0.5}, {"there.", 0.6, 1.0}, {"Bye", 2.0, 2.4}};
  tl.tracks.captions = {cap};
  tl = validated(tl);

  const fs::path out = dir / "exports" / "Ocean.mp4";
  const fs::path work = dir / "cache" / "render";
  std::vector<std::pair<std::string, double>> seen;
  RenderOptions opts;
  opts.on_progress = [&](const std::string& s, double f) { seen.emplace_back(s, f); };
  const RenderResult r = render(tl, resolve, out, work, opts);
  EXPECT_EQ(r.video, out);
  EXPECT_EQ(r.frames, 105);
  EXPECT_DOUBLE_EQ(r.duration, 3.5);
  EXPECT_EQ(r.offset, 0.0);
  ASSERT_TRUE(r.srt);
  EXPECT_EQ(testing::read_file(*r.srt), "1\n00:00:00,100 --> 00:00:01,300\nHello there.\n\n2\n00:00:02,000 --> 00:00:02,700\nBye\n");
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), std::make_pair(std::string("final"), 1.0));

  const Json probe = ffrun::probe(out.string());
  ASSERT_EQ(probe["streams"].size(), 2u);
  const Json& v = probe["streams"][0]["codec_type"] == "video" ? probe["streams"][0] : probe["streams"][1];
  const Json& a = probe["streams"][0]["codec_type"] == "video" ? probe["streams"][1] : probe["streams"][0];
  EXPECT_EQ(v["codec_name"], "h264");
  EXPECT_EQ(v["pix_fmt"], "yuv420p");
  EXPECT_EQ(v["width"], 320);
  EXPECT_EQ(v["r_frame_rate"], "30/1");
  EXPECT_EQ(a["codec_name"], "aac");
  EXPECT_EQ(a["sample_rate"], "48000");
  const std::string counted = ffrun::capture({"-i", out.string(), "-map", "0:v", "-f", "null", "-"});
  const auto frames = base::Regex(R"(frame=\s*(\d+))").find_all(counted);
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(std::stoi(*frames.back().group(1)), 105);

  // Again: every segment, the join and the mix come from the cache; only the final encode runs.
  std::set<std::string> before;
  for (const auto& e : fs::directory_iterator(work)) before.insert(e.path().filename().string());
  seen.clear();
  render(tl, resolve, out, work, opts);
  // Each cached stage goes straight to 1.0: 0.55, then 0.65, then 0.75 overall.
  const std::map<std::string, double> straight = {{"segments", 0.55}, {"assemble", 0.65}, {"audio", 0.75}};
  for (const auto& [stage, f] : seen) {
    if (straight.count(stage)) {
      EXPECT_EQ(f, straight.at(stage)) << stage;
    }
  }
  std::set<std::string> after;
  for (const auto& e : fs::directory_iterator(work)) after.insert(e.path().filename().string());
  EXPECT_EQ(after, before);

  // Cancelled: no partial export beside the output.
  RenderOptions stopped;
  stopped.cancel.cancel();
  tl.tracks.video[1].end = 3.4;  // a changed segment, so there is work to cancel
  const fs::path other = dir / "exports" / "Other.mp4";
  EXPECT_THROW(render(tl, resolve, other, work, stopped), base::Cancelled);
  EXPECT_FALSE(fs::exists(other));
  for (const auto& e : fs::directory_iterator(out.parent_path()))
    EXPECT_EQ(e.path().filename().string().find(".part"), std::string::npos);

  Timeline nothing;
  nothing.mode = "durvex";
  try {
    render(nothing, resolve, dir / "x" / "none.mp4", dir / "w2");
    ADD_FAILURE();
  } catch (const ffrun::RenderError& e) {
    EXPECT_EQ(std::string(e.what()), "The timeline is empty.");
  }
  EXPECT_FALSE(fs::exists(dir / "w2"));
}

}  // namespace
}  // namespace kestrio::render::renderer

namespace kestrio::render::renderer {
namespace {

TEST(RenderParts, PopupGraphWorkedExample) {
  PopupItem face;
  face.asset = "face.png";
  face.start = 12.5;
  face.end = 16.5;
  face.place = "top-right";
  face.size = 0.28;
  PopupItem hands;
  hands.asset = "hands.mp4";
  hands.kind = "video";
  hands.source_in = 3.25;
  hands.start = 40.0;
  hands.end = 40.4;
  hands.place = "full";
  std::vector<std::string> inputs = {"-i", "pic.mp4"};
  const std::string g = popup_graph({hands, face}, Canvas{}, 30, inputs, [](const std::string& a) { return "/m/" + a; });
  EXPECT_EQ(inputs, (std::vector<std::string>{"-i", "pic.mp4", "-loop", "1", "-framerate", "30", "-t", "4.000", "-i",
                                              "/m/face.png", "-ss", "3.250", "-t", "0.400", "-i", "/m/hands.mp4"}));
  EXPECT_EQ(g,
            "[1:v]scale=538:-2:flags=lanczos,pad=iw+16:ih+16:8:8:color=0xF2F2F2,fps=30,format=rgba,trim=duration=4.000,"
            "setpts=PTS-STARTPTS,fade=t=in:st=0:d=0.300:alpha=1,fade=t=out:st=3.700:d=0.300:alpha=1,setpts=PTS+12.500/TB"
            "[p0];[0:v][p0]overlay=x=main_w-overlay_w-38:y=38:eof_action=pass:format=auto[o0];[2:v]scale=1920:1080:"
            "force_original_aspect_ratio=increase:flags=lanczos,crop=1920:1080,fps=30,format=rgba,trim=duration=0.400,"
            "setpts=PTS-STARTPTS,fade=t=in:st=0:d=0.133:alpha=1,fade=t=out:st=0.267:d=0.133:alpha=1,setpts=PTS+40.000/TB"
            "[p1];[o0][p1]overlay=x=0:y=0:eof_action=pass:format=auto[o1];[o1]null[pp]");
  // Narrow canvases: at least 32 pixels, even, a border of at least 2; bottom-left corner.
  PopupItem tiny = face;
  tiny.size = 0.1;
  tiny.place = "bottom-left";
  inputs = {"-i", "pic.mp4"};
  const std::string t = popup_graph({tiny}, Canvas{300, 200, 30}, 30, inputs, [](const std::string& a) { return a; });
  EXPECT_NE(t.find("scale=32:-2:flags=lanczos,pad=iw+4:ih+4:2:2"), std::string::npos) << t;
  EXPECT_NE(t.find("overlay=x=7:y=main_h-overlay_h-7"), std::string::npos) << t;
}

TEST(RenderParts, FinishGraphs) {
  std::vector<std::string> inputs = {"-i", "pic", "-i", "mix"};
  EXPECT_EQ(finish_graph(std::nullopt, Canvas{}, 30, "cap", 60, inputs).graph, "");
  EXPECT_EQ(finish_graph(Finish{}, Canvas{}, 30, "cap", 60, inputs).audio, "1:a");
  EXPECT_EQ(inputs.size(), 4u);

  Finish logo;
  logo.logo = "/k/logo.png";
  const FinishGraph lg = finish_graph(logo, Canvas{}, 30, "cap", 60, inputs);
  EXPECT_EQ(lg.graph,
            "[2:v]format=rgba,scale=192:-1:flags=lanczos,colorchannelmixer=aa=1.000[lg];[cap][lg]overlay=x=main_w-"
            "overlay_w-38:y=38:format=auto:shortest=1[lgo]");
  EXPECT_EQ(lg.audio, "1:a");
  logo.corner = "bottom-left";
  std::vector<std::string> portrait_inputs = {"-i", "pic", "-i", "mix"};
  EXPECT_NE(finish_graph(logo, Canvas{1080, 1920, 30}, 30, "cap", 60, portrait_inputs)
                .graph.find("scale=108:-1:flags=lanczos,colorchannelmixer=aa=1.000[lg];[cap][lg]overlay=x=38:y=main_h-"
                            "overlay_h-38"),
            std::string::npos);

  auto measured = [](double d, bool audio) {
    return [d, audio](const std::string&) {
      ffrun::MediaInfo m;
      m.duration = d;
      m.has_audio = audio;
      return m;
    };
  };
  Finish both;
  both.intro = "/k/in.mp4";
  both.intro_fade = 0.5;
  both.outro = "/k/out.mp4";
  both.outro_fade = 1.0;
  std::vector<std::string> join_inputs = {"-i", "body", "-i", "mix"};
  int calls = 0;
  const FinishGraph j = finish_graph(both, Canvas{}, 30, "0:v", 60, join_inputs, [&](const std::string& p) {
    ++calls;
    return measured(p == "/k/in.mp4" ? 5.0 : 4.0, true)(p);
  });
  EXPECT_NE(j.graph.find("[inv][bv]xfade=transition=fade:duration=0.5000:offset=4.5000[j1v];[ina][ba]acrossfade=d=0.5000[j1a]"),
            std::string::npos);
  EXPECT_NE(j.graph.find("[j1v][outv]xfade=transition=fade:duration=1.0000:offset=63.5000[j2v];[j1a][outa]acrossfade="
                         "d=1.0000[j2a];[j2v]null[fv]"),
            std::string::npos);
  EXPECT_EQ(j.audio, "[j2a]");
  EXPECT_EQ(j.duration, 67.5);
  EXPECT_EQ(j.offset, 4.5);
  EXPECT_EQ(calls, 2);

  Finish silent_cut;
  silent_cut.intro = "/k/in.mp4";
  silent_cut.intro_fade = 0.01;
  join_inputs = {"-i", "body", "-i", "mix"};
  const FinishGraph cut = finish_graph(silent_cut, Canvas{}, 30, "0:v", 10, join_inputs, measured(3.0, false));
  EXPECT_NE(cut.graph.find("[inv][ina][bv][ba]concat=n=2:v=1:a=1[j1v][j1a]"), std::string::npos);
  EXPECT_NE(cut.graph.find("anullsrc=channel_layout=stereo:sample_rate=48000,atrim=duration=3.0000"), std::string::npos);
  EXPECT_EQ(cut.offset, 3.0);
  EXPECT_EQ(cut.duration, 13.0);

  Finish long_fade;
  long_fade.intro = "/k/in.mp4";
  long_fade.intro_fade = 2;
  join_inputs = {"-i", "body", "-i", "mix"};
  EXPECT_NE(finish_graph(long_fade, Canvas{}, 30, "0:v", 10, join_inputs, measured(1.0, true)).graph.find("duration=0.5000"),
            std::string::npos);
  Finish odd;
  odd.outro = "/k/out.mp4";
  odd.outro_fade = 0.31;
  join_inputs = {"-i", "body", "-i", "mix"};
  const FinishGraph o = finish_graph(odd, Canvas{}, 30, "0:v", 10, join_inputs, measured(2.0, true));
  EXPECT_NE(o.graph.find("[bv][outv]xfade=transition=fade:duration=0.3000"), std::string::npos);
  EXPECT_EQ(o.offset, 0.0);
}

// A brand kit's intro and logo, and a presenter pop-up, through a whole render.
TEST(Render, BrandKitAndPopups) {
  TempDir dir;
  ScopedEnv data("PRAMBLE_DATA", (dir / "data").string());
  testing::make_test_video(dir / "clip.mp4", 3.0, 320, 240, 30, true);
  testing::make_test_video(dir / "intro.mp4", 1.0, 320, 240, 30, false);
  testing::make_test_image(dir / "face.png", 40, 40);
  testing::make_test_image(dir / "logo.png", 30, 30);
  auto resolve = [&](const std::string& asset) { return (dir / asset).string(); };
  Timeline tl;
  tl.mode = "durvex";
  tl.canvas = Canvas{320, 180, 30};
  tl.tracks.video = {item("video", 0, 3.0, "clip.mp4")};
  PopupItem face;
  face.asset = "face.png";
  face.start = 1.0;
  face.end = 2.0;
  tl.tracks.popup = {face};
  CaptionItem cap;
  cap.start = 0;
  cap.end = 2;
  cap.words = {{"Hi.", 0.5, 1.0}};
  tl.tracks.captions = {cap};
  tl = validated(tl);
  RenderOptions opts;
  Finish kit;
  kit.logo = (dir / "logo.png").string();
  kit.intro = (dir / "intro.mp4").string();
  kit.intro_fade = 0.5;
  opts.finish = kit;
  const fs::path out = dir / "out" / "Kit.mp4";
  const RenderResult r = render(tl, resolve, out, dir / "work", opts);
  EXPECT_DOUBLE_EQ(r.offset, 0.5);
  EXPECT_EQ(r.frames, 105);  // 1.0 + 3.0 - 0.5 seconds
  ASSERT_TRUE(r.srt);
  EXPECT_EQ(testing::read_file(*r.srt).substr(0, 32), "1\n00:00:01,000 --> 00:00:01,800\n");
  EXPECT_FALSE(fs::exists(dir / "work" / "body_Kit.mp4"));
  bool popup_pass = false;
  for (const auto& e : fs::directory_iterator(dir / "work")) popup_pass |= e.path().filename().string().rfind("popups_", 0) == 0;
  EXPECT_TRUE(popup_pass);
}

}  // namespace
}  // namespace kestrio::render::renderer
