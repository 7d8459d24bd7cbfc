#include "render/sdr.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "render/ffrun.hpp"
#include "support/temp_dir.hpp"

namespace kestrio::render::sdr {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// A short clip tagged with `transfer` (none when empty), with a tone, and a display rotation.
void make_clip(const fs::path& path, const std::string& transfer, int rotate = 0) {
  std::vector<std::string> args = {"-f", "lavfi", "-i", "testsrc2=s=160x96:d=0.5:r=15", "-f", "lavfi",
                                   "-i", "sine=d=0.5", "-shortest", "-c:v", "libx264", "-preset", "ultrafast",
                                   "-pix_fmt", "yuv420p"};
  if (!transfer.empty())
    for (const std::string& a : {std::string("-color_trc"), transfer, std::string("-color_primaries"),
                                 std::string("bt2020"), std::string("-colorspace"), std::string("bt2020nc")})
      args.push_back(a);
  args.push_back("-c:a");
  args.push_back("aac");
  const fs::path made = rotate ? fs::path(path.string() + ".flat.mp4") : path;
  args.push_back(made.string());
  ffrun::run(args);
  // The rotation note is written as a phone does: on a stream copy, as the display matrix.
  if (rotate) ffrun::run({"-i", made.string(), "-c", "copy", "-metadata:s:v:0", "rotate=" + std::to_string(rotate), path.string()});
}

std::vector<std::string> names(const fs::path& dir) {
  std::vector<std::string> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(SdrCopy, OrdinaryClipsAreUsedAsTheyAre) {
  TempDir dir;
  const fs::path clip = dir / "plain.mp4";
  make_clip(clip, "");
  std::vector<std::string> log;
  EXPECT_EQ(working_copy(clip.string(), dir / "cache", [&](const std::string& l) { log.push_back(l); }),
            clip.string());
  EXPECT_TRUE(log.empty());
  EXPECT_FALSE(fs::exists(dir / "cache"));
  EXPECT_FALSE(is_hdr(clip.string()));
  EXPECT_FALSE(is_hdr((dir / "missing.mp4").string()));
  EXPECT_EQ(probe((dir / "missing.mp4").string()).transfer, "");
}

TEST(SdrCopy, HlgClipIsToneMappedOnceWithSoundAndRotation) {
  TempDir dir;
  const fs::path clip = dir / "phone.mp4";
  make_clip(clip, "arib-std-b67", 270);
  const Probe p = probe(clip.string());
  EXPECT_EQ(p.transfer, "arib-std-b67");
  EXPECT_EQ(p.rotation, -90);
  EXPECT_EQ(p.bits, 8);

  std::vector<std::string> log;
  const auto logger = [&](const std::string& l) { log.push_back(l); };
  const std::string copy = working_copy(clip.string(), dir / "cache", logger, true);
  const std::string key = detail::key(clip.string(), true, true);
  EXPECT_EQ(copy, (dir / "cache" / ("sdr_" + key + ".mov")).string());
  EXPECT_EQ(log, (std::vector<std::string>{
                     "phone.mp4: converting it from HDR to normal colour and un-mirroring it (once)"}));
  EXPECT_EQ(names(dir / "cache"), (std::vector<std::string>{"sdr_" + key + ".mov"}));

  const Probe made = probe(copy);
  EXPECT_EQ(made.transfer, "bt709");
  EXPECT_EQ(made.rotation, -90);
  const ffrun::MediaInfo info = ffrun::media_info(copy);
  EXPECT_TRUE(info.has_audio);
  EXPECT_EQ(info.width, 160);

  // Found again without running anything; another flip is another copy.
  log.clear();
  EXPECT_EQ(working_copy(clip.string(), dir / "cache", logger, true), copy);
  EXPECT_TRUE(log.empty());
  EXPECT_NE(detail::key(clip.string(), true, false), key);
}

TEST(SdrCopy, CommandsAndFailures) {
  EXPECT_EQ(detail::flip_filter(0), "hflip");
  EXPECT_EQ(detail::flip_filter(180), "hflip");
  for (int r : {90, -90, 270}) EXPECT_EQ(detail::flip_filter(r), "vflip") << r;

  // Un-mirroring only: the flip then format, no colour tags.
  const auto a = detail::encode_command("ff", "in.mp4", "raw.mov", false, true, 90, "");
  EXPECT_NE(std::find(a.begin(), a.end(), "vflip,format=yuv420p"), a.end());
  EXPECT_EQ(std::find(a.begin(), a.end(), "-color_trc"), a.end());
  // VideoToolbox first when FFmpeg has it, then zscale, else a clear refusal.
  const auto b = detail::encode_command("ff", "in.mp4", "raw.mov", true, false, 0, "scale_vt\nzscale\n");
  EXPECT_NE(std::find(b.begin(), b.end(), "videotoolbox"), b.end());
  const auto c = detail::encode_command("ff", "in.mp4", "raw.mov", true, true, 0, "zscale\n");
  const std::string chain = *(std::find(c.begin(), c.end(), "-vf") + 1);
  EXPECT_EQ(chain.substr(0, 6), "zscale");
  EXPECT_EQ(chain.substr(chain.size() - 6), ",hflip");
  try {
    detail::encode_command("ff", "in.mp4", "raw.mov", true, false, 0, "tonemap\n");
    ADD_FAILURE();
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "this computer's video tools can't convert HDR");
  }
  EXPECT_EQ(detail::remux_command("ff", "raw.mov", "out.mov", 0),
            (std::vector<std::string>{"ff", "-v", "error", "-y", "-i", "raw.mov", "-map", "0", "-c", "copy",
                                      "-movflags", "+faststart", "out.mov"}));
  const auto d = detail::remux_command("ff", "raw.mov", "out.mov", -90);
  EXPECT_NE(std::find(d.begin(), d.end(), "rotate=270"), d.end());

  // FFmpeg failing (here it can't write its work file, a folder stands in the way): the clip is
  // used as recorded, nothing stays under the copy's name, and the next call tries again.
  TempDir dir;
  const fs::path clip = dir / "pq.mp4";
  make_clip(clip, "smpte2084");
  const std::string key = detail::key(clip.string(), true, false);
  fs::create_directories(dir / "cache" / ("sdr_" + key + ".part.mov"));
  std::vector<std::string> log;
  const auto logger = [&](const std::string& l) { log.push_back(l); };
  EXPECT_EQ(working_copy(clip.string(), dir / "cache", logger), clip.string());
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0], "pq.mp4: converting it from HDR to normal colour (once)");
  EXPECT_EQ(log[1].rfind("Couldn't prepare pq.mp4 (", 0), 0u) << log[1];
  EXPECT_NE(log[1].find("); using it as recorded"), std::string::npos);
  EXPECT_FALSE(fs::exists(dir / "cache" / ("sdr_" + key + ".mov")));
  fs::remove(dir / "cache" / ("sdr_" + key + ".part.mov"));
  EXPECT_EQ(working_copy(clip.string(), dir / "cache", logger), (dir / "cache" / ("sdr_" + key + ".mov")).string());
}

}  // namespace
}  // namespace kestrio::render::sdr
