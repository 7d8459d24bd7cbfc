// The whisper-cli built from the npm package's whisper.cpp sources runs the engine's command line on
// the stand-in speech model and writes its full JSON output.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <string>
#include <vector>

#include "base/process.hpp"
#include "support/media.hpp"
#include "support/temp_dir.hpp"
#include "support/test_models.hpp"

namespace kestrio {
namespace {

TEST(WhisperCli, TranscribesAShortWavToJsonWithTheStandInModel) {
  testing::TempDir dir;
  const auto wav = dir / "in.wav";
  testing::make_test_tone(wav, 1.0, 440.0, 16000);
  // The options the local transcription uses, DTW token timing and language detection included.
  const std::vector<std::string> argv{
      testing::built_whisper_cli().string(), "-m", testing::stand_in_whisper_model().string(), "-f", wav.string(),
      "-ojf", "-of", (dir / "out").string(), "-np", "-pp", "-l", "auto", "-t", "2", "-dtw", "large.v3.turbo",
      "-nfa"};
  base::ProcessOptions options;
  options.timeout = std::chrono::seconds(60);
  auto result = base::run_process(argv, options);
  ASSERT_FALSE(result.timed_out);
  ASSERT_EQ(result.exit_code, 0) << result.err;

  auto out = nlohmann::json::parse(testing::read_file(dir / "out.json"));
  EXPECT_EQ(out["result"]["language"], "en");
  ASSERT_TRUE(out["transcription"].is_array());
  EXPECT_TRUE(out["transcription"].empty());
}

}  // namespace
}  // namespace kestrio
