#include "render/watchcheck.hpp"

#include <gtest/gtest.h>

#include "support/media.hpp"
#include "support/temp_dir.hpp"

namespace kestrio::render::watchcheck {
namespace {

using Runs = std::vector<std::pair<std::size_t, std::size_t>>;

TEST(Runs, KeepsMaximalRunsOfAtLeastTheLength) {
  const std::vector<bool> mask{true, true, false, true, true, true};
  EXPECT_EQ(runs(mask, 2), (Runs{{0, 2}, {3, 6}}));
  EXPECT_EQ(runs(mask, 3), (Runs{{3, 6}}));
  EXPECT_TRUE(runs({}, 1).empty());
}

TEST(StretchArgs, SeekAndLengthHaveTwoDecimalsAndNeverANegativeStart) {
  const auto args = detail::stretch_args("/v.mp4", -3.0, 3.0);
  EXPECT_EQ(args, (std::vector<std::string>{"-v", "error", "-ss", "0.00", "-t", "3.00", "-i", "/v.mp4", "-an", "-vf",
                                            "fps=2,scale=64:36,format=gray", "-f", "rawvideo", "-"}));
  EXPECT_EQ(detail::stretch_args("/v.mp4", 12.5, 1)[3], "12.50");
}

TEST(Frames, AnIncompleteLastFrameIsDropped) {
  const std::string bytes(W * H * 2 + 100, '\x10');
  EXPECT_EQ(detail::frames_of(bytes).size(), 2u);
  // A pair differing by exactly STILL_DIFF on every pixel is not still.
  Frames f{std::vector<float>(W * H, 10.0f), std::vector<float>(W * H, 11.6f)};
  EXPECT_NEAR(detail::pair_diffs(f)[0], 1.6, 1e-5);
}

class Motion : public ::testing::Test {
 protected:
  testing::TempDir dir_;
  std::string clip(const std::string& name, const std::vector<std::string>& args) {
    const auto path = dir_ / name;
    testing::make_media(path, args);
    return path.string();
  }
};

TEST_F(Motion, StillShareAndFreezeOfGeneratedClips) {
  const auto grey = clip("grey.mp4", {"-f", "lavfi", "-i", "color=c=gray:s=160x90:r=25:d=4", "-pix_fmt", "yuv420p"});
  const auto noise = clip("noise.mp4", {"-f", "lavfi", "-i", "nullsrc=s=160x90:r=25:d=4,geq=lum='random(1)*255':cb=128:cr=128",
                                        "-pix_fmt", "yuv420p"});
  // Moves for 1.3 s, then holds its last picture for 5 s.
  const auto freezes = clip("freeze.mp4", {"-f", "lavfi", "-i",
                                           "nullsrc=s=160x90:r=25:d=1.3,geq=lum='random(1)*255':cb=128:cr=128,"
                                           "tpad=stop_mode=clone:stop_duration=5",
                                           "-pix_fmt", "yuv420p"});
  EXPECT_DOUBLE_EQ(still_share(grey, 0, 4), 1.0);
  EXPECT_EQ(moving_seconds(grey, 0, 4), 0.0);
  EXPECT_LT(still_share(noise, 0, 4), 0.1);
  EXPECT_FALSE(moving_seconds(noise, 0, 4).has_value());
  EXPECT_EQ(moving_seconds(freezes, 0, 6.3), 1.5);
  // A stretch too short to give three samples, and a file that isn't there.
  EXPECT_EQ(still_share(grey, 0, 0.9), 0.0);
  EXPECT_FALSE(moving_seconds(grey, 0, 0.9).has_value());
  EXPECT_EQ(still_share((dir_ / "none.mp4").string(), 0, 4), 0.0);
  EXPECT_FALSE(moving_seconds((dir_ / "none.mp4").string(), 0, 4).has_value());
}

TEST_F(Motion, LevelsOfSilenceAndOfAVideoWithoutSound) {
  const auto quiet = clip("quiet.wav", {"-f", "lavfi", "-i", "anullsrc=r=8000:cl=mono", "-t", "1", "-c:a", "pcm_s16le"});
  const auto lv = levels(quiet);
  ASSERT_EQ(lv.size(), 4u);
  EXPECT_FLOAT_EQ(lv[0], -180.0f);
  const auto picture_only = clip("mute.mp4", {"-f", "lavfi", "-i", "color=c=gray:s=64x36:d=1", "-pix_fmt", "yuv420p"});
  EXPECT_TRUE(levels(picture_only).empty());
  EXPECT_TRUE(sound(levels(picture_only)).silence.empty());
}

// Per-second levels become four equal readings each.
std::vector<float> seconds_at(const std::vector<double>& per_second) {
  std::vector<float> out;
  for (double l : per_second)
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<float>(l));
  return out;
}

TEST(Sound, JumpsNeedARiseOverTheUsualLevelAndSpacing) {
  using Pairs = std::vector<std::pair<double, double>>;
  EXPECT_EQ(sound(seconds_at({-20, -20, -20, -20, -8})).jumps, (Pairs{{4.0, 12.0}}));
  // Nothing in the first four seconds, nothing after a near-silent stretch.
  EXPECT_TRUE(sound(seconds_at({-20, -5, -20, -20})).jumps.empty());
  EXPECT_TRUE(sound(seconds_at({-45, -45, -45, -45, -30})).jumps.empty());
  // After a jump at 10, a second at 14 is too close and one at 15 counts.
  std::vector<double> levels(20, -20.0);
  levels[10] = levels[14] = levels[15] = -8.0;
  levels[11] = levels[12] = levels[13] = -20.0;
  const auto jumps = sound(seconds_at(levels)).jumps;
  ASSERT_EQ(jumps.size(), 2u);
  EXPECT_EQ(jumps[0].first, 10.0);
  EXPECT_EQ(jumps[1].first, 15.0);
}

TEST(Sound, SilencesSkipTheOpeningSecondAndAShortEnding) {
  using Pairs = std::vector<std::pair<double, double>>;
  // 60 s of sound with one quiet stretch [from, to) in seconds.
  auto with_quiet = [](double from, double to) {
    std::vector<float> lv(240, -20.0f);
    for (auto i = static_cast<std::size_t>(from / WIN); i < static_cast<std::size_t>(to / WIN); ++i) lv[i] = -180.0f;
    return sound(lv).silence;
  };
  EXPECT_TRUE(with_quiet(0.5, 4.0).empty());
  EXPECT_TRUE(with_quiet(1.0, 4.0).empty());
  EXPECT_EQ(with_quiet(1.25, 4.0), (Pairs{{1.2, 4.0}}));
  EXPECT_TRUE(with_quiet(10.0, 11.25).empty());
  EXPECT_TRUE(with_quiet(56.0, 60.0).empty());
  EXPECT_EQ(with_quiet(55.0, 60.0), (Pairs{{55.0, 60.0}}));
  EXPECT_EQ(with_quiet(40.0, 58.25), (Pairs{{40.0, 58.2}}));
  EXPECT_TRUE(with_quiet(54.0, 58.5).empty());
}

}  // namespace
}  // namespace kestrio::render::watchcheck
