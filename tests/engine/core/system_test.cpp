#include "core/system.hpp"

#include "core/media_tools.hpp"
#include "support/env.hpp"
#include "support/fake_ffmpeg.hpp"
#include "support/temp_dir.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace kestrio::core::system {
namespace {

namespace fs = std::filesystem;
using testing::FakeFfmpeg;
using testing::ScopedEnv;
using testing::TempDir;
using Args = std::vector<std::string>;

TEST(MachineMemory, IsReadOnceAndPositive) {
  EXPECT_GT(memory_bytes(), 0);
  EXPECT_EQ(memory_bytes(), memory_bytes());
}

TEST(MachineMemory, SmallMachineOverride) {
  const bool by_memory = memory_bytes() <= SMALL_MACHINE_LIMIT;
  struct Case {
    std::optional<std::string> value;
    bool small;
  };
  const std::vector<Case> cases = {
      {"1", true}, {"0", false}, {"yes", by_memory}, {" 1", by_memory}, {"", by_memory}, {std::nullopt, by_memory},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    ScopedEnv env("PRAMBLE_SMALL_MACHINE", c.value);
    EXPECT_EQ(small_machine(), c.small);
  }
}

// The only FFmpeg the engine can find is the fake (or Debian's) one this fixture puts on PATH.
class Encoders : public ::testing::Test {
 protected:
  void SetUp() override { media_tools::reset_caches(); }
  void TearDown() override { media_tools::reset_caches(); }

  fs::path use(const FakeFfmpeg& fake) {
    FakeFfmpeg f = fake;
    f.filters = testing::needed_filter_names();
    return f.write(tmp_ / "path" / "ffmpeg");
  }
  // How many test encodes the fake ran with `encoder`.
  long test_encodes(const fs::path& fake, const std::string& encoder) const {
    const auto runs = testing::fake_runs(fake);
    return std::count_if(runs.begin(), runs.end(),
                         [&](const std::string& r) { return r.find("-c:v " + encoder + " ") != std::string::npos; });
  }

  TempDir tmp_;
  ScopedEnv data_{"PRAMBLE_DATA", (tmp_ / "data").string()};
  ScopedEnv bin_{"PRAMBLE_BIN", std::nullopt};
  ScopedEnv own_{"PRAMBLE_FFMPEG", std::nullopt};
  ScopedEnv forced_{"PRAMBLE_ENCODER", std::nullopt};
  ScopedEnv path_{"PATH", (tmp_ / "path").string()};
};

TEST_F(Encoders, DebianFfmpegFallsBackToX264AfterHardwareTestsFail) {
  ScopedEnv path("PATH", "/usr/bin:/bin");
  EXPECT_EQ(hardware_h264(), std::nullopt);
  EXPECT_EQ(h264_args("final"), Args({"-c:v", "libx264", "-preset", "medium", "-crf", "18", "-pix_fmt", "yuv420p"}));
  EXPECT_TRUE(encoder_works("libx264"));
}

TEST_F(Encoders, Choice) {
  struct Case {
    const char* name;
    Args listed;
    Args working;
    std::optional<std::string> forced;
    std::string purpose;
    Args expected;  // empty: MissingTool
  };
  const Args x264{"libx264"};
  const std::vector<Case> cases = {
      {"videotoolbox final", {"h264_videotoolbox", "libx264"}, {"h264_videotoolbox", "libx264"}, {}, "final",
       {"-c:v", "h264_videotoolbox", "-q:v", "68", "-allow_sw", "1", "-pix_fmt", "yuv420p"}},
      {"videotoolbox intermediate", {"h264_videotoolbox"}, {"h264_videotoolbox"}, {}, "intermediate",
       {"-c:v", "h264_videotoolbox", "-q:v", "82", "-allow_sw", "1", "-pix_fmt", "yuv420p"}},
      {"nvenc clip", {"h264_nvenc", "libx264"}, {"h264_nvenc"}, {}, "clip",
       {"-c:v", "h264_nvenc", "-preset", "p5", "-cq", "20", "-pix_fmt", "yuv420p"}},
      {"nvenc intermediate", {"h264_nvenc"}, {"h264_nvenc"}, {}, "intermediate",
       {"-c:v", "h264_nvenc", "-preset", "p5", "-cq", "16", "-pix_fmt", "yuv420p"}},
      {"x264 intermediate", x264, x264, {}, "intermediate",
       {"-c:v", "libx264", "-preset", "veryfast", "-crf", "12", "-pix_fmt", "yuv420p"}},
      {"x264 clip", x264, x264, {}, "clip", {"-c:v", "libx264", "-preset", "veryfast", "-crf", "16", "-pix_fmt", "yuv420p"}},
      {"failing videotoolbox gives x264", {"h264_videotoolbox", "libx264"}, {}, {}, "final",
       {"-c:v", "libx264", "-preset", "medium", "-crf", "18", "-pix_fmt", "yuv420p"}},
      {"x264 beats working qsv", {"h264_qsv", "libx264"}, {"h264_qsv"}, {}, "clip",
       {"-c:v", "libx264", "-preset", "veryfast", "-crf", "16", "-pix_fmt", "yuv420p"}},
      {"no x264: working amf after failing qsv", {"h264_qsv", "h264_amf"}, {"h264_amf"}, {}, "final",
       {"-c:v", "h264_amf", "-b:v", "12M", "-pix_fmt", "yuv420p"}},
      {"no x264: media foundation", {"h264_mf"}, {"h264_mf"}, {}, "intermediate",
       {"-c:v", "h264_mf", "-b:v", "40M", "-pix_fmt", "yuv420p"}},
      {"forced x264 skips videotoolbox", {"h264_videotoolbox", "libx264"}, {"h264_videotoolbox"}, "x264", "final",
       {"-c:v", "libx264", "-preset", "medium", "-crf", "18", "-pix_fmt", "yuv420p"}},
      {"forced x264 only in exact spelling", {"h264_videotoolbox", "libx264"}, {"h264_videotoolbox"}, "X264", "clip",
       {"-c:v", "h264_videotoolbox", "-q:v", "75", "-allow_sw", "1", "-pix_fmt", "yuv420p"}},
      {"forced x264 without any usable encoder", {"h264_videotoolbox"}, {"h264_videotoolbox"}, "x264", "final", {}},
      {"nothing listed", {}, {}, {}, "final", {}},
      {"only failing hardware", {"h264_nvenc", "h264_qsv", "h264_amf", "h264_mf"}, {}, {}, "final", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    media_tools::reset_caches();
    FakeFfmpeg fake;
    fake.encoders = c.listed;
    fake.working = c.working;
    const fs::path script = use(fake);
    ScopedEnv forced("PRAMBLE_ENCODER", c.forced);
    if (c.expected.empty()) {
      try {
        h264_args(c.purpose);
        ADD_FAILURE() << "no MissingTool";
      } catch (const media_tools::MissingTool& e) {
        EXPECT_EQ(e.sentence(), "This FFmpeg has no H.264 encoder this computer can use.");
      }
    } else {
      EXPECT_EQ(h264_args(c.purpose), c.expected);
    }
    if (c.forced == "x264") {
      EXPECT_EQ(test_encodes(script, "h264_videotoolbox"), 0);
    }
  }
}

TEST_F(Encoders, TestEncodeRunsOncePerEncoderUntilReset) {
  FakeFfmpeg fake;
  fake.encoders = {"h264_videotoolbox", "h264_nvenc", "libx264"};
  fake.working = {"h264_nvenc"};
  const fs::path script = use(fake);
  EXPECT_EQ(hardware_h264(), "h264_nvenc");
  EXPECT_EQ(hardware_h264(), "h264_nvenc");
  h264_args("final");
  EXPECT_EQ(test_encodes(script, "h264_videotoolbox"), 1);
  EXPECT_EQ(test_encodes(script, "h264_nvenc"), 1);
  // The run itself is the one the engine documents: 0.2 s of black 256x256 into the null muxer.
  EXPECT_THAT(testing::fake_runs(script),
              ::testing::Contains("-hide_banner -loglevel error -f lavfi -i color=c=black:s=256x256:r=30:d=0.2 "
                                  "-c:v h264_nvenc -f null -"));
  media_tools::reset_caches();
  hardware_h264();
  EXPECT_EQ(test_encodes(script, "h264_nvenc"), 2);
}

TEST_F(Encoders, UnknownPurposeIsAKeyErrorBeforeFfmpegIsAsked) {
  EXPECT_THROW(h264_args("preview"), base::KeyError);  // no FFmpeg anywhere: the key error comes first
  EXPECT_THROW(h264_args(), media_tools::MissingTool);
}

}  // namespace
}  // namespace kestrio::core::system
