#include "render/ffrun.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fmt/format.h>
#include <atomic>
#include <chrono>

#include <algorithm>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/process.hpp"
#include "base/record.hpp"
#include "base/text.hpp"
#include "base/threads.hpp"
#include "core/media_tools.hpp"
#include "support/env.hpp"
#include "support/fake_http.hpp"
#include "support/media.hpp"
#include "support/temp_dir.hpp"

namespace kestrio::render::ffrun {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;
using testing::ScopedEnv;
using testing::TempDir;

std::string lines_of(const Args& args) {
  std::string text;
  for (const auto& a : args) text += a + " ";
  return text;
}

TEST(FfrunArgs, ThreadCapGoesRightBeforeTheOutput) {
  const struct {
    Args args;
    int threads;
    Args expected;
  } cases[] = {
      {{"-i", "a.mp4", "out.mp4"}, 0, {"-i", "a.mp4", "out.mp4"}},
      {{"-i", "a.mp4", "out.mp4"}, 4, {"-i", "a.mp4", "-threads", "4", "out.mp4"}},
      {{"-threads", "2", "-i", "a.mp4", "out.mp4"}, 4, {"-threads", "2", "-i", "a.mp4", "out.mp4"}},
      {{}, 4, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::capped(c.args, c.threads), c.expected) << lines_of(c.args);
}

TEST(FfrunArgs, WebInputsGetTheUserAgentAndOnlyWebProtocols) {
  const std::string ua = detail::user_agent();
  const std::string wl = std::string(core::media_tools::WEB_PROTOCOLS);
  const struct {
    Args args;
    Args expected;
  } cases[] = {
      {{"-i", "https://x.org/a.mp4", "o.mp4"},
       {"-protocol_whitelist", wl, "-user_agent", ua, "-i", "https://x.org/a.mp4", "o.mp4"}},
      {{"-ss", "3", "-i", "http://x.org/a.mp4", "o.mp4"},
       {"-ss", "3", "-protocol_whitelist", wl, "-user_agent", ua, "-i", "http://x.org/a.mp4", "o.mp4"}},
      // the caller's own user agent, two places before its -i, stays alone
      {{"-user_agent", "Mine", "-i", "https://x.org/a.mp4", "o.mp4"},
       {"-user_agent", "Mine", "-protocol_whitelist", wl, "-i", "https://x.org/a.mp4", "o.mp4"}},
      // three places before is another option's: a pair of ours is added
      {{"-user_agent", "Mine", "-re", "-i", "https://x.org/a.mp4", "o.mp4"},
       {"-user_agent", "Mine", "-re", "-protocol_whitelist", wl, "-user_agent", ua, "-i",
        "https://x.org/a.mp4", "o.mp4"}},
      {{"-i", "HTTPS://x.org/a.mp4", "o.mp4"}, {"-i", "HTTPS://x.org/a.mp4", "o.mp4"}},
      {{"-i", "/media/http://odd.mp4", "o.mp4"}, {"-i", "/media/http://odd.mp4", "o.mp4"}},
      {{"-f", "lavfi", "-i"}, {"-f", "lavfi", "-i"}},
      {{"-i", "http://a/1.mp4", "-i", "local.wav", "-i", "https://b/2.mp4", "o.mp4"},
       {"-protocol_whitelist", wl, "-user_agent", ua, "-i", "http://a/1.mp4", "-i", "local.wav",
        "-protocol_whitelist", wl, "-user_agent", ua, "-i", "https://b/2.mp4", "o.mp4"}},
  };
  for (const auto& c : cases) EXPECT_EQ(core::media_tools::web_inputs(c.args), c.expected) << lines_of(c.args);
  EXPECT_EQ(core::media_tools::web_inputs({"-i", "https://x.org/a.mp4", "o.mp4"}, false),
            (Args{"-protocol_whitelist", wl, "-i", "https://x.org/a.mp4", "o.mp4"}));
  EXPECT_TRUE(ua.starts_with("Kestrio/0.1 (https://")) << ua;
  EXPECT_TRUE(ua.ends_with("; desktop video app)")) << ua;
}

TEST(FfrunArgs, NicePrefixNeedsANiceProgram) {
  EXPECT_TRUE(detail::nice_prefix(0).empty());
  const auto nice = base::find_program("nice");
  ASSERT_TRUE(nice.has_value());
  EXPECT_EQ(detail::nice_prefix(15), (Args{nice->string(), "-n", "15"}));
  TempDir empty;
  ScopedEnv path("PATH", empty.path().string());
  EXPECT_TRUE(detail::nice_prefix(15).empty());
}

TEST(FfrunArgs, ProgressLines) {
  const struct {
    const char* line;
    double duration;
    std::optional<double> fraction;
  } cases[] = {
      {"out_time_us=5000000", 10, 0.5},
      {"out_time_us=12000000", 10, 1.0},
      {"out_time_us=-3000", 10, 0.0},
      {"out_time_us= +2500000 ", 10, 0.25},
      {"out_time_us=N/A", 10, std::nullopt},
      {"out_time_us=1.5", 10, std::nullopt},
      {"out_time_ms=5000000", 10, std::nullopt},
      {"out_time_us=5000000", 0, std::nullopt},
      {"progress=end", 10, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::progress_of(c.line, c.duration), c.fraction) << c.line;
}

TEST(FfrunArgs, ErrorTextsLoseTheQueriesOfWebAddresses) {
  const struct {
    const char* text;
    const char* shown;
  } cases[] = {
      {"https://cdn.x.com/v.mp4?sig=abc&exp=1: Server returned 403 Forbidden",
       "https://cdn.x.com/v.mp4: Server returned 403 Forbidden"},
      {"Reading http://h/a?token=s3cret took longer than 5 s", "Reading http://h/a took longer than 5 s"},
      {"open 'HTTPS://h/a.m3u8?k=1'.", "open 'HTTPS://h/a.m3u8'."},
      {"two: http://a/x?1 and https://b/y?key=2.", "two: http://a/x and https://b/y."},
      {"no address? /tmp/what?.mp4 stays", "no address? /tmp/what?.mp4 stays"},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::without_url_queries(c.text), c.shown);
  EXPECT_EQ(RenderError("Can't read media file https://h/a.mp4?X-Amz-Signature=ff: 403").sentence(),
            "Can't read media file https://h/a.mp4: 403");
}

TEST(FfrunFiles, PartNamesKeepTheExtensionLast) {
  const std::string pid = std::to_string(::getpid());
  const fs::path one = part_path("/r/clip.mp4");
  EXPECT_EQ(one.parent_path(), fs::path("/r"));
  EXPECT_TRUE(one.filename().string().starts_with("clip." + pid + "-")) << one;
  EXPECT_TRUE(one.filename().string().ends_with(".part.mp4")) << one;
  EXPECT_TRUE(part_path("/r/a.tar.gz").filename().string().starts_with("a.tar." + pid + "-"));
  EXPECT_TRUE(part_path("/r/audio").filename().string().ends_with(".part"));

  fs::path other;
  std::thread t = base::start_thread("part-name", [&] { other = part_path("/r/clip.mp4"); });
  t.join();
  EXPECT_NE(other, one);
}

TEST(FfrunFiles, FinishMovesOrYieldsToAnEarlierCopy) {
  TempDir dir;
  const fs::path out = dir / "clip.mp4";
  dir.write("clip.mp4", "old");
  const fs::path tmp = dir.write("clip.1-1.part.mp4", "new");
  EXPECT_EQ(finish(tmp, out), out);
  EXPECT_FALSE(fs::exists(tmp));
  EXPECT_EQ(testing::read_file(out), "new");

  EXPECT_THROW(finish(dir / "gone.part.mp4", dir / "gone.mp4"), base::RuntimeError);

  // Permission errors (a rename racing another thread's on Windows) are tried again.
  int renames = 0;
  std::vector<std::chrono::milliseconds> pauses;
  auto denied = [&](const fs::path&, const fs::path&, std::error_code& ec) {
    ++renames;
    ec = std::make_error_code(std::errc::permission_denied);
  };
  auto pause = [&](std::chrono::milliseconds ms) { pauses.push_back(ms); };
  const fs::path tmp2 = dir.write("clip.1-2.part.mp4", "same render");
  EXPECT_EQ(detail::finish_with(tmp2, out, denied, pause), out);  // out exists: this copy is dropped
  EXPECT_FALSE(fs::exists(tmp2));
  EXPECT_EQ(testing::read_file(out), "new");

  renames = 0;
  EXPECT_THROW(detail::finish_with(tmp2, dir / "never.mp4", denied, pause), base::RuntimeError);
  EXPECT_EQ(renames, 20);
  EXPECT_EQ(pauses, std::vector<std::chrono::milliseconds>(19, std::chrono::milliseconds(50)));
}

// Probe reports as ffprobe writes them, and what media_summary makes of them.
TEST(FfrunProbe, SummaryOfReports) {
  const struct {
    const char* report;
    const char* summary;
  } cases[] = {
      {R"({"streams": [{"codec_type": "video", "codec_name": "png", "width": 64, "height": 48}], "format": {}})",
       R"({"duration": 0.0, "width": 64, "height": 48, "has_video": true, "has_audio": false, "still": true})"},
      {R"({"streams": [{"codec_type": "video", "codec_name": "gif", "width": 10, "height": 10, "nb_frames": "30"}],
           "format": {"duration": "3.000000"}})",
       R"({"duration": 3.0, "width": 10, "height": 10, "has_video": true, "has_audio": false, "still": false})"},
      {R"({"streams": [{"codec_type": "video", "codec_name": "h264", "width": 10, "height": 10, "nb_frames": "1",
           "duration": "9.5"}]})",
       R"({"duration": 9.5, "width": 10, "height": 10, "has_video": true, "has_audio": false, "still": true})"},
      {R"({"streams": [{"codec_type": "audio", "duration": "4.25"}], "format": {"duration": ""}})",
       R"({"duration": 4.25, "width": 0, "height": 0, "has_video": false, "has_audio": true, "still": false})"},
      {R"({"streams": [{"codec_type": "audio", "duration": "4.25"}], "format": {"duration": "5.5"}})",
       R"({"duration": 5.5, "width": 0, "height": 0, "has_video": false, "has_audio": true, "still": false})"},
      // without a format duration, a video stream without one wins over the audio stream's
      {R"({"streams": [{"codec_type": "video", "codec_name": "h264", "width": 8, "height": 6},
           {"codec_type": "audio", "duration": "7"}]})",
       R"({"duration": 0.0, "width": 8, "height": 6, "has_video": true, "has_audio": true, "still": false})"},
      {R"({"streams": [{"codec_type": "video", "codec_name": "vp9", "width": 8, "height": 6, "duration": 2},
           {"codec_type": "video", "codec_name": "png", "width": 1, "height": 1}, {"codec_type": "data"}]})",
       R"({"duration": 2.0, "width": 8, "height": 6, "has_video": true, "has_audio": false, "still": false})"},
      {R"({"streams": [], "format": {}})",
       R"({"duration": 0.0, "width": 0, "height": 0, "has_video": false, "has_audio": false, "still": false})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base::json_text(base::write_record(media_summary(base::json_parse(c.report)))), c.summary)
        << c.report;
  }
  EXPECT_ANY_THROW(media_summary(base::json_parse(R"({"format": {}})")));
  EXPECT_ANY_THROW(media_summary(base::json_parse(R"({"streams": [{"codec_name": "h264"}]})")));
  EXPECT_ANY_THROW(media_summary(base::json_parse(R"({"streams": [{"codec_type": "video", "width": 8}]})")));
}

// Each test finds its tools afresh: the tool answers are kept per process.
class ToolTest : public ::testing::Test {
 protected:
  void SetUp() override { core::media_tools::reset_caches(); }
  void TearDown() override {
    set_speed_profile_source(nullptr);
    core::media_tools::reset_caches();
  }
};

// A stand-in FFmpeg (and ffprobe beside it) that passes the filter check and otherwise does what
// its script says (see tests/support/tools/fake_tool.cpp).
class FakeTools : public ToolTest {
 protected:
  void SetUp() override {
    ToolTest::SetUp();
    std::string listing = "Filters:\n";
    for (const char* f : {"ass", "gblur", "loudnorm", "sidechaincompress", "xfade", "zoompan"})
      listing += std::string(" ... ") + f + "            V->V       A filter.\n";
    for (const char* name : {"ffmpeg", "ffprobe"}) {
      const fs::path tool = dir_.write(
          name, "#!/bin/sh\ncase \"$2\" in -filters) printf '%s' '" + listing +
                    "'; exit 0 ;; esac\nnice > \"$0.niceness\"\nexec '" KESTRIO_FAKE_TOOL "' \"$@\"\n");
      fs::permissions(tool, fs::perms::owner_all);
    }
  }
  // The fake's actions for its next runs.
  void script(const std::string& actions) { dir_.write("run.script", actions); }
  fs::path path(const char* name) const { return dir_ / name; }

  TempDir dir_;
  ScopedEnv ffmpeg_{"PRAMBLE_FFMPEG", (dir_ / "ffmpeg").string()};
  ScopedEnv script_{"KESTRIO_FAKE_TOOL_SCRIPT", (dir_ / "run.script").string()};
};

// The niceness a program started now gets with `extra` more.
int niceness_with(int extra) {
  return std::min(19, ::nice(0) + extra);
}

TEST_F(FakeTools, RunCommandLine) {
  script("args-to=" + path("args.txt").string() + "\n");
  set_speed_profile_source([] { return SpeedProfile{4, 15}; });
  run({"-i", "https://x.org/a.mp4", "o.mp4"});
  EXPECT_EQ(testing::read_file(path("args.txt")),
            std::string(KESTRIO_FAKE_TOOL) +
                "\n-hide_banner\n-nostdin\n-y\n-loglevel\nerror\n-progress\npipe:1\n-nostats\n"
                "-protocol_whitelist\nhttp,https,tcp,tls,crypto\n-user_agent\n" +
                detail::user_agent() + "\n-i\nhttps://x.org/a.mp4\n-threads\n4\no.mp4\n");
  EXPECT_EQ(base::strip(testing::read_file(path("ffmpeg.niceness"))), std::to_string(niceness_with(15)));

  // A failing profile means FFmpeg decides its threads and keeps the engine's priority.
  set_speed_profile_source([]() -> SpeedProfile { throw std::runtime_error("no settings"); });
  capture({"-i", "https://x.org/a.mp4", "-f", "null", "-"});
  EXPECT_EQ(testing::read_file(path("args.txt")), std::string(KESTRIO_FAKE_TOOL) +
                                                      "\n-hide_banner\n-nostdin\n-protocol_whitelist\nhttp,"
                                                      "https,tcp,tls,crypto\n-i\nhttps://x.org/a.mp4\n"
                                                      "-f\nnull\n-\n");
  EXPECT_EQ(base::strip(testing::read_file(path("ffmpeg.niceness"))), std::to_string(niceness_with(0)));
}

TEST_F(FakeTools, FailureMessageIsTheEndOfTheErrorOutput) {
  auto failure = [&](const std::string& actions) {
    script(actions);
    try {
      run({"-i", "a.mp4", "o.mp4"});
    } catch (const RenderError& e) {
      EXPECT_FALSE(e.expected());
      return e.sentence();
    }
    ADD_FAILURE() << "the run did not fail: " << actions;
    return std::string();
  };
  // 50 lines: the last 40 count.
  std::string fifty;
  for (int i = 1; i <= 50; ++i) fifty += "err=line " + std::to_string(i) + "\\n\n";
  const std::string from_fifty = failure(fifty + "exit=3\n");
  EXPECT_TRUE(from_fifty.starts_with("FFmpeg failed: line 11\nline 12\n")) << from_fifty;
  EXPECT_TRUE(from_fifty.ends_with("line 49\nline 50")) << from_fifty;

  // 40 lines of 100 characters: the last 1500 characters, trimmed.
  std::string wide;
  for (int i = 1; i <= 40; ++i) wide += fmt::format("err={:02}{}\\n\n", i, std::string(97, 'x'));
  const std::string from_wide = failure(wide + "exit=1\n");
  EXPECT_TRUE(from_wide.starts_with("FFmpeg failed: 26xxx")) << from_wide;
  EXPECT_EQ(base::code_points(from_wide), std::string("FFmpeg failed: ").size() + 1499);

  EXPECT_EQ(failure("exit=1\n"), "FFmpeg failed: ");
  EXPECT_EQ(failure("signal=9\n"), "FFmpeg failed: ");
  EXPECT_EQ(failure("err=https://cdn.x/v.mp4?sig=abc: Server returned 403 Forbidden\\r\\n\nexit=1\n"),
            "FFmpeg failed: https://cdn.x/v.mp4: Server returned 403 Forbidden");
  EXPECT_EQ(failure("err=caf\\xe9 \\xff\\n\nexit=1\n"), "FFmpeg failed: caf\xef\xbf\xbd \xef\xbf\xbd");
}

TEST_F(FakeTools, ProgressAndCancel) {
  // Progress comes on the calling thread, then 1.0 after success; cancelling from the callback
  // stops the run at once, without the final call.
  script("out=out_time_us=2500000\\nout_time_us=N/A\\nout_time_us=5000000\\nprogress=end\\n\n");
  std::vector<double> seen;
  const auto caller = std::this_thread::get_id();
  RunOptions options;
  options.duration = 10;
  options.on_progress = [&](double f) {
    EXPECT_EQ(std::this_thread::get_id(), caller);
    seen.push_back(f);
  };
  run({"o.mp4"}, options);
  EXPECT_EQ(seen, (std::vector<double>{0.25, 0.5, 1.0}));

  seen.clear();
  options.duration = 0;
  run({"o.mp4"}, options);
  EXPECT_EQ(seen, std::vector<double>{1.0});

  seen.clear();
  options.duration = 10;
  options.on_progress = [&](double f) {
    seen.push_back(f);
    options.cancel.cancel();
  };
  EXPECT_THROW(run({"o.mp4"}, options), Cancelled);
  EXPECT_EQ(seen, std::vector<double>{0.25});

  // A failing FFmpeg with the cancel set ends as a cancel, not a failure.
  script("err=broken\\n\nexit=1\n");
  EXPECT_THROW(run({"o.mp4"}, options), Cancelled);

  // An error from the callback ends FFmpeg and reaches the caller unchanged.
  script("out=out_time_us=2500000\\n\nsleep=30000\n");
  RunOptions failing;
  failing.duration = 10;
  failing.on_progress = [](double) { throw std::logic_error("callback broke"); };
  EXPECT_THROW(run({"o.mp4"}, failing), std::logic_error);
}

TEST_F(FakeTools, CancelWhileFfmpegIsSilent) {
  script("grandchild\nsleep=30000\n");
  RunOptions options;
  std::atomic<std::chrono::steady_clock::time_point> cancelled_at{};
  std::thread canceller = base::start_thread("canceller", [&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    cancelled_at = std::chrono::steady_clock::now();
    options.cancel.cancel();
  });
  const auto started = std::chrono::steady_clock::now();
  EXPECT_THROW(run({"o.mp4"}, options), Cancelled);
  const auto ended = std::chrono::steady_clock::now();
  canceller.join();
  EXPECT_LT(ended - cancelled_at.load(), std::chrono::milliseconds(500));
  EXPECT_LT(ended - started, std::chrono::seconds(5));
}

TEST_F(FakeTools, CaptureReturnsTheWholeErrorOutput) {
  script("out=ignored\\n\nerr=[Parsed_loudnorm_0] {\\r\\n  \"input_i\" : \"-20.1\"\\r\\n}\\n\n");
  EXPECT_EQ(capture({"-i", "a.wav", "-af", "loudnorm=print_format=json", "-f", "null", "-"}),
            "[Parsed_loudnorm_0] {\n  \"input_i\" : \"-20.1\"\n}\n");
  script("err=" + std::string(1600, 'e') + "\\nlast words  \\n\nexit=2\n");
  try {
    capture({"-i", "a.wav", "-f", "null", "-"});
    ADD_FAILURE() << "a failing capture returned";
  } catch (const RenderError& e) {
    EXPECT_TRUE(e.sentence().starts_with("FFmpeg failed: eee")) << e.sentence();
    EXPECT_TRUE(e.sentence().ends_with("e\nlast words")) << e.sentence();
    EXPECT_EQ(base::code_points(e.sentence()), std::string("FFmpeg failed: ").size() + 1500 - 3);
  }
  // Nothing can cancel a capture, so a stalled one ends at its time-out.
  script("sleep=30000\n");
  try {
    capture({"-i", "a.wav", "-f", "null", "-"}, 0.6);
    ADD_FAILURE() << "a stalled capture returned";
  } catch (const RenderError& e) {
    EXPECT_EQ(e.sentence(), "FFmpeg took longer than 1 s");
  }
}

TEST_F(FakeTools, ProbeTimeOutAndFailure) {
  script("sleep=30000\n");
  try {
    probe("https://h/a.mp4?token=s3cret", 1.4);
    ADD_FAILURE() << "a stalled probe returned";
  } catch (const RenderError& e) {
    EXPECT_EQ(e.sentence(), "Reading https://h/a.mp4 took longer than 1 s");
  }
  script("err=  " + std::string(600, 'z') + "\\n\\n\nexit=1\n");
  try {
    probe("/m/a.mp4");
    ADD_FAILURE() << "a failing probe returned";
  } catch (const RenderError& e) {
    EXPECT_EQ(e.sentence(), "Can't read media file /m/a.mp4: " + std::string(500, 'z'));
  }
  script("args-to=" + path("args.txt").string() + "\nout={\"streams\": []}\n");
  probe("https://h/a.mp4");
  EXPECT_EQ(testing::read_file(path("args.txt")), std::string(KESTRIO_FAKE_TOOL) +
                                                      "\n-v\nerror\n-user_agent\n" + detail::user_agent() +
                                                      "\n-protocol_whitelist\nhttp,https,tcp,tls,crypto\n-"
                                                      "print_format\njson\n-show_format\n-show_streams\n"
                                                      "https://h/a.mp4\n");
  probe("/m/http://a.mp4");
  EXPECT_EQ(testing::read_file(path("args.txt")),
            std::string(KESTRIO_FAKE_TOOL) +
                "\n-v\nerror\n-print_format\njson\n-show_format\n-show_streams\n/m/http://a.mp4\n");
}

// The real Debian FFmpeg on generated clips.
class RealTools : public ToolTest {
 protected:
  ScopedEnv no_override_{"PRAMBLE_FFMPEG", std::nullopt};
  ScopedEnv no_probe_override_{"PRAMBLE_FFPROBE", std::nullopt};
  ScopedEnv no_bin_{"PRAMBLE_BIN", std::nullopt};
  TempDir dir_;
};

TEST_F(RealTools, RenderReportsRisingProgressAndLeavesOnlyTheFinalFile) {
  const fs::path out = dir_ / "render.mp4";
  const fs::path tmp = part_path(out);
  std::vector<double> seen;
  RunOptions options;
  options.duration = 3;
  options.on_progress = [&](double f) { seen.push_back(f); };
  // Read at its own pace and reported often, so the render shows progress along the way.
  run({"-stats_period", "0.2", "-re", "-f", "lavfi", "-i", "testsrc2=size=160x90:rate=25", "-t", "3",
       "-pix_fmt", "yuv420p", tmp.string()},
      options);
  finish(tmp, out);

  ASSERT_GE(seen.size(), 3u);
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [](double f) { return f > 0 && f < 1; }));
  EXPECT_EQ(seen.back(), 1.0);
  std::vector<fs::path> left;
  for (const auto& entry : fs::directory_iterator(dir_.path())) left.push_back(entry.path().filename());
  EXPECT_EQ(left, std::vector<fs::path>{"render.mp4"});
  EXPECT_NEAR(media_info(out.string()).duration, 3.0, 0.05);
}

TEST_F(RealTools, RealFailureAndCapture) {
  try {
    run({"-i", (dir_ / "missing.mp4").string(), (dir_ / "o.mp4").string()});
    ADD_FAILURE() << "a missing input rendered";
  } catch (const RenderError& e) {
    EXPECT_TRUE(e.sentence().starts_with("FFmpeg failed: ")) << e.sentence();
    EXPECT_NE(e.sentence().find("No such file or directory"), std::string::npos) << e.sentence();
  }
  const fs::path tone = dir_ / "tone.wav";
  testing::make_test_tone(tone, 1.0);
  const std::string report = capture({"-i", tone.string(), "-af", "volumedetect", "-f", "null", "-"});
  EXPECT_NE(report.find("mean_volume:"), std::string::npos) << report;
}

TEST_F(RealTools, MediaInfoOfClipsAndNonMedia) {
  const fs::path clip = dir_ / "clip.mp4";
  testing::make_test_video(clip, 6.0, 160, 90, 25, false);
  EXPECT_EQ(
      base::json_text(base::write_record(media_info(clip.string()))),
      R"({"duration": 6.0, "width": 160, "height": 90, "has_video": true, "has_audio": false, "still": false})");

  const fs::path picture = dir_ / "still.png";
  testing::make_test_image(picture, 64, 48);
  const MediaInfo still = media_info(picture.string(), 30);
  EXPECT_TRUE(still.still);
  EXPECT_EQ(still.width, 64);

  std::string noise;
  for (int i = 0; i < 4096; ++i) noise += static_cast<char>((i * 7919 + 13) % 256);
  const fs::path junk = dir_.write("junk.mp4", noise);
  try {
    media_info(junk.string());
    ADD_FAILURE() << "random bytes were read as media";
  } catch (const RenderError& e) {
    EXPECT_TRUE(e.sentence().starts_with("Can't read media file " + junk.string() + ": ")) << e.sentence();
    EXPECT_GT(e.sentence().size(), ("Can't read media file " + junk.string() + ": ").size());
  }
}

TEST_F(RealTools, WebInputsSendTheUserAgentAndStayOnTheWeb) {
  const fs::path clip = dir_ / "clip.ts";
  testing::make_test_video(clip, 1.0, 160, 90, 25, false);
  const std::string bytes = testing::read_file(clip);
  const fs::path local = dir_ / "local.ts";
  fs::copy_file(clip, local);

  testing::FakeHttp web;
  web.on("GET", "/clip.ts", testing::FakeAnswer{200, {{"Content-Type", "video/mp2t"}}, bytes});
  web.on("GET", "/good.m3u8",
         testing::FakeAnswer::text(
             200, "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1.0,\nclip.ts\n#EXT-X-ENDLIST\n"));
  web.on("GET", "/evil.m3u8",
         testing::FakeAnswer::text(200, "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1.0,\nfile://" +
                                            local.string() + "\n#EXT-X-ENDLIST\n"));

  const MediaInfo info = media_info(web.url() + "/clip.ts?sig=1");
  EXPECT_EQ(info.width, 160);
  const auto got = web.requests("GET", "/clip.ts");
  ASSERT_FALSE(got.empty());
  for (const auto& r : got) EXPECT_EQ(r.headers.value("User-Agent"), detail::user_agent());

  EXPECT_EQ(media_info(web.url() + "/good.m3u8").width, 160);
  EXPECT_THROW(media_info(web.url() + "/evil.m3u8"), RenderError);

  // FFmpeg itself reads the web input with the same rules.
  const fs::path out = dir_ / "copy.ts";
  run({"-i", web.url() + "/clip.ts", "-c", "copy", out.string()});
  EXPECT_EQ(media_info(out.string()).width, 160);
  EXPECT_THROW(run({"-i", web.url() + "/evil.m3u8", "-c", "copy", (dir_ / "evil.ts").string()}), RenderError);
  EXPECT_EQ(web.requests("GET", "/clip.ts").back().headers.value("User-Agent"), detail::user_agent());
}

}  // namespace
}  // namespace kestrio::render::ffrun
