#include "render/audio.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <thread>

#include "base/regex.hpp"
#include "support/temp_dir.hpp"

namespace kestrio::render::audio {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using Args = std::vector<std::string>;

std::string joined(const Args& args) {
  std::string s;
  for (const auto& a : args) s += (s.empty() ? "" : " ") + a;
  return s;
}

TEST(AudioCommand, SourceChains) {
  struct Case {
    Src src;
    const char* chain;
  };
  const std::string head = "[0:a]aresample=48000:async=1:min_hard_comp=0.01:first_pts=0,"
                           "aformat=sample_fmts=fltp:channel_layouts=stereo,";
  const Case cases[] = {
      {Src{"a.wav", 0.0004, 2}, "atrim=start=0.0000:duration=2.0000,asetpts=PTS-STARTPTS[x]"},
      {Src{"a.wav", 1.5, 2, 0.25, -6, 0.5, 3, false, 1.5},
       "atrim=start=0.2500:duration=3.0000,asetpts=PTS-STARTPTS,atempo=1.5,atrim=duration=2.0000,afade=t=in:d=0.500,"
       "afade=t=out:st=0.000:d=3.000,volume=-6.0dB,adelay=1500:all=1[x]"},
      {Src{"a.wav", 0.0025, 1, 0, 2.5, 0, 0, false, 0}, "atrim=start=0.0000:duration=1.0000,asetpts=PTS-STARTPTS,volume=2.5dB,adelay=2:all=1[x]"},
      {Src{"a.wav", 0, 1, 0, 0, 0, 0, false, 1.0000005}, "atrim=start=0.0000:duration=1.0000,asetpts=PTS-STARTPTS[x]"},
  };
  for (const Case& c : cases) EXPECT_EQ(chain(0, c.src, "x"), head + c.chain);
}

TEST(AudioCommand, PremixGraphs) {
  const Mix mix;
  EXPECT_EQ(joined(premix_command({}, {}, {}, mix, 3, "out.wav")),
            "-f lavfi -i anullsrc=r=48000:cl=stereo -t 3.0000 -c:a pcm_s24le out.wav");

  const std::string narration = joined(premix_command({Src{"v.wav", 0, 2}}, {}, {}, mix, 3, "out.wav"));
  EXPECT_NE(narration.find("[vo0]anull[voice];[voice]anull[mixed];[mixed]apad,atrim=duration=3.0000[out]"),
            std::string::npos)
      << narration;

  const Args all = premix_command({Src{"v.wav", 0, 2}}, {Src{"m.wav", 0, 3, 0, 0, 0, 0, true}}, {Src{"c.wav", 1, 1}}, mix,
                                  3, "out.wav", "EXPR", {Src{"s1.wav", 0, 1}, Src{"s2.wav", 2, 1}}, "SFX");
  const std::string text = joined(all);
  EXPECT_EQ(text.substr(0, 66), "-i v.wav -stream_loop -1 -i m.wav -i c.wav -i s1.wav -i s2.wav -fi");
  for (const char* part :
       {"[mu1]anull[music]", "[cl2]anull[clips]", "[sf3][sf4]amix=inputs=2:normalize=0:duration=longest[sfx]",
        "[music]volume=-16.0dB[musicg];[musicg]volume='EXPR':eval=frame[musicd]",
        "[sfx]volume=0.0dB[sfxg];[sfxg]volume='SFX':eval=frame[sfxd]",
        "[voice][musicd][clips][sfxd]amix=inputs=4:normalize=0:duration=longest[mixed]",
        "-map [out] -ar 48000 -t 3.0000 -c:a pcm_s24le out.wav"})
    EXPECT_NE(text.find(part), std::string::npos) << part;
}

TEST(AudioCommand, DuckingExpression) {
  EXPECT_EQ(duck_expression({{1.2, 4.0}, {4.9, 7.3}}, 12),
            "pow(10,-12.0*min(1,clip((t-1.050)/0.15,0,1)*clip((4.450-t)/0.45,0,1)+clip((t-4.750)/0.15,0,1)*"
            "clip((7.750-t)/0.45,0,1))/20)");
  EXPECT_EQ(duck_expression({{0, 5}}, 12).substr(0, 30), "pow(10,-12.0*min(1,clip((t--0.");
  EXPECT_EQ(duck_expression({}, 12), "");
  EXPECT_EQ(duck_expression({{1, 2}}, 0), "");
}

// Runs FFmpeg's analysis on `path` with `filters` and returns the first number `pattern` captures.
double analyse(const fs::path& path, const std::string& filters, const char* pattern) {
  const std::string err = ffrun::capture({"-i", path.string(), "-af", filters, "-f", "null", "-"});
  const auto matches = base::Regex(pattern).find_all(err);
  if (matches.empty()) throw std::runtime_error("no reading in: " + err.substr(err.size() > 2000 ? err.size() - 2000 : 0));
  return std::stod(*matches.back().group(1));
}

// The level of the music alone inside the mixed file between `from` and `to`: the narration is a
// 3 kHz tone and the music a 200 Hz one, so three low-pass stages leave only the music.
double music_level(const fs::path& mixed, double from, double to) {
  return analyse(mixed,
                 "atrim=start=" + std::to_string(from) + ":end=" + std::to_string(to) +
                     ",lowpass=f=300,lowpass=f=300,lowpass=f=300,volumedetect",
                 R"(mean_volume: (-?[\d.]+) dB)");
}

class AudioMix : public ::testing::Test {
 protected:
  TempDir dir_{"kestrio-mix"};
  fs::path voice_ = dir_ / "voice.wav";
  fs::path music_ = dir_ / "music.wav";
  fs::path work_ = dir_ / "work";

  void SetUp() override {
    fs::create_directories(work_);
    // Speech from 1 to 4 s and from 6 to 9 s; music all the way.
    ffrun::run({"-f", "lavfi", "-i",
                "aevalsrc='if(between(t,1,4)+between(t,6,9),0.5*sin(2*PI*3000*t),0)':s=48000:d=10", "-c:a",
                "pcm_s16le", voice_.string()});
    ffrun::run({"-f", "lavfi", "-i", "sine=f=200:d=10:sample_rate=48000", "-c:a", "pcm_s16le", music_.string()});
  }
};

TEST_F(AudioMix, LoudnessTargetAndMusicDuckedUnderSpeech) {
  Mix mix;
  std::vector<std::string> log;
  const fs::path out = mix_audio({Src{voice_.string(), 0, 10}}, {Src{music_.string(), 0, 10}}, {}, mix, 10, work_, {}, {},
                                 [&](const std::string& line) { log.push_back(line); });
  ASSERT_TRUE(fs::is_regular_file(out));
  EXPECT_EQ(out.filename().string().substr(0, 6), "audio_");
  EXPECT_TRUE(log.empty());

  const double lufs = analyse(out, "ebur128", R"(I:\s+(-?[\d.]+) LUFS)");
  EXPECT_NEAR(lufs, mix.target_lufs, 1.0);
  const double under_speech = music_level(out, 2.0, 3.5);
  const double in_gap = music_level(out, 4.7, 5.6);
  EXPECT_GE(in_gap - under_speech, mix.duck_amount_db - 0.5) << in_gap << " vs " << under_speech;

  // The same inputs again: the finished file is found, no FFmpeg pass runs.
  const auto written = fs::last_write_time(out);
  EXPECT_EQ(mix_audio({Src{voice_.string(), 0, 10}}, {Src{music_.string(), 0, 10}}, {}, mix, 10, work_), out);
  EXPECT_EQ(fs::last_write_time(out), written);
  // A source touched in a new second is a new mix.
  fs::last_write_time(music_, fs::last_write_time(music_) + std::chrono::seconds(5));
  EXPECT_NE(mix_audio({Src{voice_.string(), 0, 10}}, {Src{music_.string(), 0, 10}}, {}, mix, 10, work_), out);
}

TEST_F(AudioMix, SilenceStaysAsMixedAndMissingSourcesFailFirst) {
  std::vector<std::string> log;
  const fs::path out = mix_audio({}, {}, {}, Mix{}, 2.5, work_, {}, {}, [&](const std::string& l) { log.push_back(l); });
  ASSERT_EQ(log.size(), 1u) << "silence is left unlevelled, with one line saying so";
  const double seconds = analyse(out, "astats=metadata=0", R"(Number of samples: (\d+))") / 48000.0;
  EXPECT_NEAR(seconds, 2.5, 0.001);
  for (const auto& e : fs::directory_iterator(work_)) EXPECT_EQ(e.path(), out) << "no working file left";

  EXPECT_THROW(mix_audio({Src{(dir_ / "gone.wav").string(), 0, 1}}, {}, {}, Mix{}, 1, work_), fs::filesystem_error);
}

}  // namespace
}  // namespace kestrio::render::audio
