// The shared audio helpers of the transcription adapters: upload bodies, word rows, the result.
#include "providers/audio.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <string>

#include "base/errors.hpp"
#include "engine/providers/transcription/sound.hpp"
#include "providers/net/errors.hpp"
#include "render/ffrun.hpp"
#include "render/provider_media.hpp"
#include "support/media.hpp"
#include "support/temp_dir.hpp"

namespace kestrio::providers::audio {
namespace {

namespace fs = std::filesystem;
Json J(const char* text) { return Json::parse(text); }

class AudioUpload : public ::testing::Test {
 protected:
  void SetUp() override { render::install_provider_media(); }
  // The FLAC body written to a file, so libsndfile can say what it holds.
  testing::SoundInfo flac_info(const Upload& up) {
    const auto p = dir / "check.flac";
    std::ofstream(p, std::ios::binary) << up.data;
    return testing::sound_info(p);
  }
  testing::TempDir dir;
};

TEST_F(AudioUpload, ShortSixteenKilohertzMonoWavGoesAsItIs) {
  const auto wav = dir / "take.wav";
  testing::write_sound(wav, UPLOAD_WAV_FRAMES - 1);
  const Upload up = upload_audio(wav);
  EXPECT_EQ(up.content_type, "audio/wav");
  EXPECT_EQ(up.data, testing::read_file(wav));
}

TEST_F(AudioUpload, EverythingElseBecomesSixteenKilohertzMonoFlac) {
  struct Case {
    const char* name;
    long long frames;
    int rate, channels;
  };
  for (const Case& c : {Case{"two minutes exactly", UPLOAD_WAV_FRAMES, 16000, 1}, Case{"stereo", 16000, 16000, 2},
                        Case{"44.1 kHz", 44100, 44100, 1}}) {
    SCOPED_TRACE(c.name);
    const auto wav = dir / "in.wav";
    testing::write_sound(wav, c.frames, c.rate, c.channels);
    const Upload up = upload_audio(wav);
    EXPECT_EQ(up.content_type, "audio/flac");
    EXPECT_EQ(up.data.substr(0, 4), "fLaC");
    const auto info = flac_info(up);
    EXPECT_EQ(info.rate, 16000);
    EXPECT_EQ(info.channels, 1);
    EXPECT_NEAR(static_cast<double>(info.frames) / 16000, static_cast<double>(c.frames) / c.rate, 0.05);
  }
}

TEST_F(AudioUpload, AVideoGivesItsSound) {
  const auto video = dir / "clip.mp4";
  testing::make_test_video(video, 1.0);
  const Upload up = upload_audio(video);
  EXPECT_EQ(up.content_type, "audio/flac");
  EXPECT_NEAR(static_cast<double>(flac_info(up).frames) / 16000, 1.0, 0.1);
}

TEST_F(AudioUpload, OnlyAnExistingFileReachesFfmpeg) {
  for (const fs::path& p : {dir / "take1.wav", dir.path(), fs::path("concat:a.wav|b.wav"), fs::path("https://example.com/a.wav")}) {
    try {
      upload_audio(p);
      FAIL() << p;
    } catch (const net::ProviderError& e) {
      EXPECT_EQ(e.sentence(), "Audio file not found: " + p.filename().string());
    }
  }
  // A real file whose name looks like an option or a protocol is still read as that one file.
  for (const char* name : {"-y.mp3", "concat:x.wav"}) {
    const auto odd = dir / name;
    testing::write_sound(odd, 8000, 44100);
    EXPECT_EQ(upload_audio(odd).content_type, "audio/flac") << name;
  }
}

TEST_F(AudioUpload, DurationFromTheHeaderOrTheProbe) {
  const auto wav = dir / "a.wav";
  testing::write_sound(wav, 24000, 16000);
  EXPECT_DOUBLE_EQ(duration(wav), 1.5);
  const auto video = dir / "v.mp4";
  testing::make_test_video(video, 2.0);
  EXPECT_NEAR(duration(video), 2.0, 0.1);
  EXPECT_THROW(duration(dir.write("empty.mp3", "")), render::ffrun::RenderError);
}

TEST(AudioWords, KeepsOnlyUsableRowsInTimeOrder) {
  const WordKeys ms{"text", "start", "end", "confidence", 0.001};
  struct Case {
    const char* name;
    Json rows;
    Json words;
  };
  const std::vector<Case> cases = {
      {"milliseconds to seconds, minimum length",
       J(R"([{"text": "a", "start": 1000, "end": 1000}, {"text": "b", "start": 12345, "end": 12346},
             {"text": "c", "start": 1500, "end": 1730}])"),
       J(R"([{"w": "a", "s": 1.0, "e": 1.02, "p": 1.0}, {"w": "c", "s": 1.5, "e": 1.73, "p": 1.0},
             {"w": "b", "s": 12.345, "e": 12.365, "p": 1.0}])")},
      {"impossible times left out",
       J(R"([{"text": "ok", "start": 0, "end": 30000}, {"text": "long", "start": 0, "end": 30001},
             {"text": "neg", "start": -5, "end": 10}, {"text": "back", "start": 50, "end": 40},
             {"text": "str", "start": "1", "end": 2}, {"text": "bool", "start": true, "end": 2}])"),
       J(R"([{"w": "ok", "s": 0.0, "e": 30.0, "p": 1.0}])")},
      {"confidence clamped and rounded",
       J(R"([{"text": "x", "start": 0, "end": 100, "confidence": 1.7}, {"text": "y", "start": 0, "end": 100, "confidence": -0.2},
             {"text": "z", "start": 0, "end": 100, "confidence": 0.98765}, {"text": "q", "start": 0, "end": 100, "confidence": true}])"),
       J(R"([{"w": "x", "s": 0.0, "e": 0.1, "p": 1.0}, {"w": "y", "s": 0.0, "e": 0.1, "p": 0.0},
             {"w": "z", "s": 0.0, "e": 0.1, "p": 0.988}, {"w": "q", "s": 0.0, "e": 0.1, "p": 1.0}])")},
      {"text trimmed, blank or missing text left out, odd rows skipped",
       J(R"([" word", 5, {"text": "  Hi, ", "start": 0, "end": 100}, {"text": "   ", "start": 0, "end": 100},
             {"text": 7, "start": 0, "end": 100}, {"start": 0, "end": 100}])"),
       J(R"([{"w": "Hi,", "s": 0.0, "e": 0.1, "p": 1.0}])")},
      {"not a list", J(R"({"text": "a"})"), Json::array()},
      {"null", Json(), Json::array()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(words(c.rows, ms), c.words);
  }
}

TEST(AudioTranscript, BuildsTheOneResultShape) {
  const Json two = J(R"([{"w": "Hello", "s": 0.0, "e": 0.5, "p": 1.0}, {"w": "there.", "s": 0.6, "e": 1.0, "p": 1.0}])");
  EXPECT_EQ(transcript("en", "  Hello there.  ", two, "X"), (Json{{"language", "en"}, {"text", "Hello there."}, {"words", two}}));
  EXPECT_EQ(transcript(Json(), Json(), two, "X"), (Json{{"language", ""}, {"text", "Hello there."}, {"words", two}}));
  EXPECT_EQ(transcript(5, "", Json::array(), "X"), (Json{{"language", ""}, {"text", ""}, {"words", Json::array()}}));
  try {
    transcript("en", "Words but no times", Json::array(), "Deepgram");
    FAIL();
  } catch (const net::BadResponse& e) {
    EXPECT_EQ(e.sentence(), "Deepgram sent back text without word timings, which captions need.");
  }
}

}  // namespace
}  // namespace kestrio::providers::audio
