// My Media indexing with the real FFmpeg runner and cut detector.
#include "core/cuts.hpp"
#include "core/library.hpp"
#include "core/media_tools.hpp"
#include "render/library_tools.hpp"

#include "base/process.hpp"
#include "support/media.hpp"
#include "support/temp_dir.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <string>
#include <vector>

namespace kestrio::render {
namespace {

namespace fs = std::filesystem;
using base::Json;
using core::library::Library;
using testing::TempDir;

// Three two-second plain colours in a row: hard cuts at 2 s and 4 s.
void make_cut_video(const fs::path& out) {
  std::vector<std::string> argv = {core::media_tools::ffmpeg(), "-v", "error", "-y"};
  for (const std::string colour : {"red", "blue", "green"})
    argv.insert(argv.end(), {"-f", "lavfi", "-i", "color=" + colour + ":s=160x90:r=25:d=2"});
  argv.insert(argv.end(), {"-filter_complex", "[0:v][1:v][2:v]concat=n=3:v=1:a=0", "-pix_fmt", "yuv420p", out.string()});
  const auto r = base::run_process(argv);
  ASSERT_EQ(r.exit_code, 0) << r.err;
}

class LibraryIndexMedia : public ::testing::Test {
 protected:
  void SetUp() override { install_library_tools(); }
  void TearDown() override { core::library::set_media_tools({}); }
  TempDir tmp_;
};

TEST_F(LibraryIndexMedia, CutDetectorFindsHardCutsAndNothingInAPlainClip) {
  make_cut_video(tmp_ / "cuts.mp4");
  const auto cuts = core::cuts::detect((tmp_ / "cuts.mp4").string());
  ASSERT_EQ(cuts.size(), 2u);
  EXPECT_NEAR(cuts[0], 2.0, 0.11);
  EXPECT_NEAR(cuts[1], 4.0, 0.11);
  testing::make_test_video(tmp_ / "plain.mp4", 2.0);
  EXPECT_TRUE(core::cuts::detect((tmp_ / "plain.mp4").string()).empty());
  EXPECT_TRUE(core::cuts::detect((tmp_ / "nothing-here.mp4").string()).empty());
}

// A video that never arrives: FFmpeg waits on a named pipe that nobody writes to.
TEST_F(LibraryIndexMedia, CutDetectionStopsOnCancelAndOnItsTimeLimitWhileFfmpegWaits) {
  const fs::path pipe = tmp_ / "never.mp4";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);

  // Cancelled once FFmpeg has the pipe open: opening the writing end returns only then.
  base::CancelToken cancel;
  auto detecting = std::async(std::launch::async, [&] { return core::cuts::detect(pipe.string(), cancel); });
  const int writer = ::open(pipe.c_str(), O_WRONLY);
  ASSERT_GE(writer, 0);
  cancel.cancel();
  EXPECT_THROW(detecting.get(), base::Cancelled);
  ::close(writer);

  // Nobody cancels: the time limit ends the run with a sentence.
  auto limited = std::async(std::launch::async, [&] {
    return core::cuts::detect(pipe.string(), {}, std::chrono::milliseconds(300));
  });
  const int again = ::open(pipe.c_str(), O_WRONLY);
  ASSERT_GE(again, 0);
  try {
    limited.get();
    ADD_FAILURE() << "a run past its time limit gave cuts";
  } catch (const base::RuntimeError& e) {
    EXPECT_STREQ(e.what(), "Finding the shots of never.mp4 took too long; it was stopped.");
  }
  ::close(again);
}

TEST_F(LibraryIndexMedia, ImportedFolderIsProbedThumbnailedAndCut) {
  const fs::path clips = tmp_ / "clips";
  fs::create_directories(clips);
  make_cut_video(clips / "cuts.mp4");
  testing::make_test_video(clips / "talk.mp4", 1.5, 320, 240, 25, true);
  testing::make_test_image(clips / "still.png", 64, 48);
  {
    std::mt19937 gen(7);
    std::ofstream junk(clips / "junk.mov", std::ios::binary);
    for (int i = 0; i < 4096; ++i) junk.put(static_cast<char>(gen() & 0xff));
  }
  Library lib(tmp_ / "media");
  const auto ids = lib.import_paths({clips.string()}, true);
  ASSERT_EQ(ids.size(), 4u);
  EXPECT_EQ(lib.index_pending(), 4);

  const auto by_name = [&](const std::string& name) {
    return *lib.get(core::library::media_id(clips / name));
  };
  const Json cut = by_name("cuts.mp4");
  EXPECT_EQ(cut["status"], "ready") << cut["error"];
  EXPECT_NEAR(cut["duration"].get<double>(), 6.0, 0.1);
  EXPECT_EQ(cut["width"], 160);
  EXPECT_EQ(cut["has_audio"], false);
  ASSERT_EQ(cut["shots"].size(), 3u);
  EXPECT_NEAR(cut["shots"][1][0].get<double>(), 2.0, 0.11);
  EXPECT_NEAR(cut["shots"][2][0].get<double>(), 4.0, 0.11);
  EXPECT_TRUE(fs::is_regular_file(cut["thumb"].get<std::string>()));

  const Json talk = by_name("talk.mp4");
  EXPECT_EQ(talk["status"], "ready") << talk["error"];
  EXPECT_EQ(talk["has_audio"], true);
  EXPECT_EQ(talk["shots"].size(), 1u);

  const Json still = by_name("still.png");
  EXPECT_EQ(still["status"], "ready") << still["error"];
  EXPECT_EQ(still["height"], 48);
  EXPECT_EQ(still["shots"], nullptr);
  EXPECT_TRUE(fs::is_regular_file(still["thumb"].get<std::string>()));

  const Json junk = by_name("junk.mov");
  EXPECT_EQ(junk["status"], "error");
  EXPECT_THAT(junk["error"].get<std::string>(), ::testing::StartsWith("Can't read media file " + (clips / "junk.mov").string()));
  EXPECT_EQ(junk["thumb"], nullptr);
}

}  // namespace
}  // namespace kestrio::render
