// libsndfile links and reads the 16 kHz mono WAV that the transcription converts recordings to.
#include <sndfile.h>

#include <gtest/gtest.h>

#include "support/media.hpp"
#include "support/temp_dir.hpp"

namespace kestrio {
namespace {

TEST(Sndfile, ReadsTheFormatOfAGeneratedWav) {
  testing::TempDir dir;
  const auto wav = dir / "tone.wav";
  testing::make_test_tone(wav, 1.0, 440.0, 16000);
  SF_INFO info{};
  SNDFILE* file = sf_open(wav.c_str(), SFM_READ, &info);
  ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
  EXPECT_EQ(info.samplerate, 16000);
  EXPECT_EQ(info.channels, 1);
  EXPECT_EQ(info.frames, 16000);
  sf_close(file);
}

}  // namespace
}  // namespace kestrio
