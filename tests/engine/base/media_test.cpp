#include "support/media.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/process.hpp"
#include "support/temp_dir.hpp"

namespace kestrio::base {
namespace {

nlohmann::json probe(const std::filesystem::path& path) {
  auto ffprobe = find_program("ffprobe");
  if (!ffprobe) throw std::runtime_error("ffprobe is not installed");
  auto result = run_process({ffprobe->string(), "-v", "error", "-show_entries",
                             "stream=codec_type,codec_name,width,height,sample_rate:format=duration", "-of",
                             "json", path.string()});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  return nlohmann::json::parse(result.out);
}

TEST(TestMedia, GeneratedClipToneAndPictureAreWhatWasAskedFor) {
  kestrio::testing::TempDir dir;
  auto clip = dir / "clip.mp4";
  kestrio::testing::make_test_video(clip, 1.0, 160, 120, 25, true);
  auto info = probe(clip);
  ASSERT_EQ(info["streams"].size(), 2u);
  EXPECT_EQ(info["streams"][0]["codec_type"], "video");
  EXPECT_EQ(info["streams"][0]["width"], 160);
  EXPECT_EQ(info["streams"][0]["height"], 120);
  EXPECT_EQ(info["streams"][1]["codec_type"], "audio");
  EXPECT_NEAR(std::stod(info["format"]["duration"].get<std::string>()), 1.0, 0.1);

  auto tone = dir / "tone.wav";
  kestrio::testing::make_test_tone(tone, 0.5, 1000, 16000);
  auto tone_info = probe(tone);
  EXPECT_EQ(tone_info["streams"][0]["codec_name"], "pcm_s16le");
  EXPECT_EQ(tone_info["streams"][0]["sample_rate"], "16000");
  EXPECT_NEAR(std::stod(tone_info["format"]["duration"].get<std::string>()), 0.5, 0.01);

  auto picture = dir / "picture.png";
  kestrio::testing::make_test_image(picture, 32, 16);
  auto picture_info = probe(picture);
  EXPECT_EQ(picture_info["streams"][0]["codec_name"], "png");
  EXPECT_EQ(picture_info["streams"][0]["width"], 32);
}

}  // namespace
}  // namespace kestrio::base
