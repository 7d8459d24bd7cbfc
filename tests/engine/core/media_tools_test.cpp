#include "core/media_tools.hpp"

#include "support/env.hpp"
#include "support/fake_ffmpeg.hpp"
#include "support/temp_dir.hpp"
#include "support/refusal.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <fstream>
#include <string>
#include <vector>

namespace kestrio::core::media_tools {
namespace {

namespace fs = std::filesystem;
using testing::FakeFfmpeg;
using testing::ScopedEnv;
using testing::TempDir;
using ::testing::HasSubstr;

constexpr const char* kIsHereTail = ". If Windows Security blocked it, allow it there, then click Check again.";

FakeFfmpeg full_ffmpeg() {
  FakeFfmpeg f;
  f.filters = testing::needed_filter_names();
  f.encoders = {"libx264"};
  return f;
}

void write_script(const fs::path& path, const std::string& body) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  fs::permissions(path, fs::perms::owner_all);
}

std::string message_of(const std::function<void()>& fn) {
  return kestrio::testing::refusal<MissingTool>(fn, "<no MissingTool>");
}

// Every place the engine looks is pointed into a temporary folder, so only the fakes a test
// writes can be found.
class MediaTools : public ::testing::Test {
 protected:
  void SetUp() override { reset_caches(); }
  void TearDown() override { reset_caches(); }

  fs::path data_bin() const { return tmp_ / "data" / "tools" / "bin"; }
  fs::path path_dir() const { return tmp_ / "path"; }

  TempDir tmp_;
  ScopedEnv data_{"PRAMBLE_DATA", (tmp_ / "data").string()};
  ScopedEnv bin_{"PRAMBLE_BIN", std::nullopt};
  ScopedEnv own_ffmpeg_{"PRAMBLE_FFMPEG", std::nullopt};
  ScopedEnv own_ffprobe_{"PRAMBLE_FFPROBE", std::nullopt};
  ScopedEnv own_whisper_{"PRAMBLE_WHISPER_CLI", std::nullopt};
  ScopedEnv path_{"PATH", (tmp_ / "path").string()};
};

TEST_F(MediaTools, DebianFfmpegHasEveryNeededFilter) {
  ScopedEnv path("PATH", "/usr/bin:/bin");
  EXPECT_EQ(ffmpeg(), "/usr/bin/ffmpeg");
  const auto listed = filters();
  for (const auto& name : NEEDED_FILTERS()) EXPECT_TRUE(listed.count(name)) << name;
  EXPECT_TRUE(encoders().count("libx264"));
  EXPECT_EQ(ffprobe(), "/usr/bin/ffprobe");
}

TEST_F(MediaTools, SearchOrderOfTheEnginesOwnPlaces) {
  struct Case {
    const char* name;
    std::vector<std::string> places;  // where a usable FFmpeg is put
    std::string own;                  // PRAMBLE_FFMPEG: "fake", "missing", "folder" or ""
    std::string winner;
  };
  const std::vector<Case> cases = {
      {"own variable first", {"bin", "data", "path"}, "fake", "own"},
      {"PRAMBLE_BIN next", {"bin", "data", "path"}, "", "bin"},
      {"download folder next", {"data", "path"}, "", "data"},
      {"PATH last", {"path"}, "", "path"},
      {"missing override passed over", {"data"}, "missing", "data"},
      {"folder override passed over", {"path"}, "folder", "path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset_caches();
    TempDir t;
    const std::map<std::string, fs::path> where = {{"bin", t / "bin" / "ffmpeg"},
                                                   {"data", t / "data" / "tools" / "bin" / "ffmpeg"},
                                                   {"path", t / "path" / "ffmpeg"},
                                                   {"own", t / "own" / "my-ffmpeg"}};
    ScopedEnv data("PRAMBLE_DATA", (t / "data").string());
    ScopedEnv bin("PRAMBLE_BIN", (t / "bin").string());
    ScopedEnv path("PATH", (t / "path").string());
    for (const auto& p : c.places) full_ffmpeg().write(where.at(p));
    std::optional<std::string> own;
    if (c.own == "fake") own = full_ffmpeg().write(where.at("own")).string();
    if (c.own == "missing") own = (t / "nothing-here").string();
    if (c.own == "folder") {
      fs::create_directories(t / "a-folder");
      own = (t / "a-folder").string();
    }
    ScopedEnv own_var("PRAMBLE_FFMPEG", own);
    EXPECT_EQ(ffmpeg(), where.at(c.winner).string());
  }
}

TEST_F(MediaTools, NothingFoundIsNotInstalled) {
  // A stale override naming a missing file, and nothing anywhere else.
  ScopedEnv own("PRAMBLE_FFMPEG", (tmp_ / "gone" / "ffmpeg").string());
  EXPECT_EQ(message_of([] { ffmpeg(); }), "FFmpeg is not installed.");
  EXPECT_EQ(message_of([] { ffprobe(); }), "FFmpeg is not installed.");
  EXPECT_EQ(message_of([] { encoders(); }), "FFmpeg is not installed.");
}

TEST_F(MediaTools, FfmpegWithoutEveryFilterLacksSupportAndIsNotKept) {
  FakeFfmpeg partial = full_ffmpeg();
  partial.filters.erase(std::find(partial.filters.begin(), partial.filters.end(), "xfade"));
  const fs::path fake = partial.write(path_dir() / "ffmpeg");
  EXPECT_EQ(message_of([] { ffmpeg(); }),
            "FFmpeg was found but lacks caption/effects support (ass, gblur, loudnorm, sidechaincompress, xfade, "
            "zoompan). Use a full FFmpeg build.");
  // The customer installs a full build: the next call finds it without a reset.
  full_ffmpeg().write(fake);
  EXPECT_EQ(ffmpeg(), fake.string());
}

TEST_F(MediaTools, FailedCheckNamesTheFirstPathTried) {
  FakeFfmpeg failing;
  failing.listing_exit = 1;
  failing.listing_err = "  dyld: Library not loaded\n";
  failing.silent_listing = true;
  FakeFfmpeg lacking;  // lists no filters, but runs fine

  struct Case {
    const char* name;
    const FakeFfmpeg& first;   // in PRAMBLE_BIN
    const FakeFfmpeg& second;  // on PATH
  };
  for (const Case& c : {Case{"first fails", failing, lacking}, Case{"second fails", lacking, failing}}) {
    SCOPED_TRACE(c.name);
    reset_caches();
    TempDir t;
    ScopedEnv bin("PRAMBLE_BIN", (t / "bin").string());
    ScopedEnv path("PATH", (t / "path").string());
    const fs::path first = c.first.write(t / "bin" / "ffmpeg");
    c.second.write(t / "path" / "ffmpeg");
    EXPECT_EQ(message_of([] { ffmpeg(); }),
              "FFmpeg is here (" + first.string() + ") but checking it failed: exit code 1: dyld: Library not loaded" +
                  kIsHereTail);
  }
}

TEST_F(MediaTools, ListingPrintedBeforeANonZeroExitIsUsed) {
  FakeFfmpeg f = full_ffmpeg();
  f.listing_exit = 1;
  const fs::path fake = f.write(path_dir() / "ffmpeg");
  EXPECT_EQ(ffmpeg(), fake.string());
  EXPECT_FALSE(last_probe_error(fake.string()));
}

TEST_F(MediaTools, ProgramThatCannotStartIsReported) {
  const fs::path plain = tmp_.write("own/ffmpeg", "not a program");
  fs::permissions(plain, fs::perms::owner_read | fs::perms::owner_write);
  ScopedEnv own("PRAMBLE_FFMPEG", plain.string());
  EXPECT_EQ(message_of([] { ffmpeg(); }), "FFmpeg is here (" + plain.string() +
                                              ") but checking it failed: couldn't start: Permission denied" + kIsHereTail);
}

TEST_F(MediaTools, ProbeThatHangsIsKilledAndRecorded) {
  const fs::path slow = tmp_ / "slow";
  write_script(slow, "exec /bin/sleep 30");
  EXPECT_EQ(run_probe({slow.string()}, 1), "");
  EXPECT_EQ(last_probe_error(slow.string()), "didn't answer within 1 seconds");
  // A later successful run leaves the record in place.
  write_script(slow, "echo fine");
  EXPECT_EQ(run_probe({slow.string()}, 1), "fine\n");
  EXPECT_EQ(last_probe_error(slow.string()), "didn't answer within 1 seconds");
}

TEST_F(MediaTools, ProbeKeepsTheLast200CharactersOfStderr) {
  const fs::path noisy = tmp_ / "noisy";
  write_script(noisy, "printf '%0300d' 0 >&2; printf 'é-end' >&2; exit 3");
  run_probe({noisy.string()});
  const std::string expected = "exit code 3: " + std::string(195, '0') + "é-end";
  EXPECT_EQ(last_probe_error(noisy.string()), expected);
}

TEST_F(MediaTools, FfprobeBesideFfmpegElseElsewhere) {
  const fs::path ff = full_ffmpeg().write(data_bin() / "ffmpeg");
  write_script(path_dir() / "ffprobe", "exit 0");
  EXPECT_EQ(ffprobe(), (path_dir() / "ffprobe").string());

  reset_caches();
  write_script(data_bin() / "ffprobe", "exit 0");
  EXPECT_EQ(ffprobe(), (data_bin() / "ffprobe").string());

  reset_caches();
  fs::remove(data_bin() / "ffprobe");
  fs::remove(path_dir() / "ffprobe");
  EXPECT_EQ(message_of([] { ffprobe(); }), "ffprobe is not installed (it ships with FFmpeg).");
}

TEST_F(MediaTools, FindToolWantsAnExecutableFile) {
  // A folder in PRAMBLE_BIN and a non-executable file in the download folder are both passed over.
  ScopedEnv bin("PRAMBLE_BIN", (tmp_ / "bin").string());
  fs::create_directories(tmp_ / "bin" / "whisper-cli");
  tmp_.write("data/tools/bin/whisper-cli", "#!/bin/sh\n");
  EXPECT_EQ(message_of([] { find_tool("whisper-cli", "whisper.cpp"); }), "whisper-cli is not installed.");

  write_script(path_dir() / "whisper-cli", "exit 0");
  EXPECT_EQ(find_tool("whisper-cli", "whisper.cpp"), (path_dir() / "whisper-cli").string());

  // Its own variable wins; the answer is kept per argument pair until reset.
  write_script(tmp_ / "own" / "whisper", "exit 0");
  ScopedEnv own("PRAMBLE_WHISPER_CLI", (tmp_ / "own" / "whisper").string());
  EXPECT_EQ(find_tool("whisper-cli", "whisper.cpp"), (path_dir() / "whisper-cli").string());
  EXPECT_EQ(find_tool("whisper-cli"), (tmp_ / "own" / "whisper").string());
  reset_caches();
  EXPECT_EQ(find_tool("whisper-cli", "whisper.cpp"), (tmp_ / "own" / "whisper").string());
}

TEST_F(MediaTools, AnswersAreKeptUntilReset) {
  const fs::path fake = full_ffmpeg().write(path_dir() / "ffmpeg");
  EXPECT_EQ(ffmpeg(), fake.string());
  EXPECT_TRUE(encoders().count("libx264"));
  EXPECT_TRUE(encoders().count("libx264"));
  EXPECT_EQ(testing::fake_runs(fake), std::vector<std::string>({"-hide_banner -filters", "-hide_banner -encoders"}));

  // A program removed after it was found is still answered until the caches are reset.
  fs::remove(fake);
  EXPECT_EQ(ffmpeg(), fake.string());
  reset_caches();
  EXPECT_EQ(message_of([] { ffmpeg(); }), "FFmpeg is not installed.");
}

TEST_F(MediaTools, FailedListingIsTriedAgain) {
  FakeFfmpeg f = full_ffmpeg();
  const fs::path fake = f.write(path_dir() / "ffmpeg");
  ASSERT_EQ(ffmpeg(), fake.string());
  // The encoder listing fails once (say the program was being replaced) ...
  FakeFfmpeg broken;
  broken.listing_exit = 1;
  broken.silent_listing = true;
  broken.write(fake);
  EXPECT_TRUE(encoders().empty());
  EXPECT_TRUE(filters().empty());
  // ... and the next call lists again instead of answering "none" for the rest of the process.
  f.write(fake);
  EXPECT_TRUE(encoders().count("libx264"));
  EXPECT_TRUE(filters().count("zoompan"));
}

TEST_F(MediaTools, ToolFoldersInSearchOrder) {
  ScopedEnv bin("PRAMBLE_BIN", "/opt/tools");
  const auto dirs = bin_dirs();
  ASSERT_EQ(dirs.size(), 5u);
  EXPECT_EQ(dirs[0], fs::path("/opt/tools"));
  EXPECT_EQ(dirs[1], tools_bin_dir());
  EXPECT_EQ(tools_bin_dir(), tmp_ / "data" / "tools" / "bin");
  EXPECT_EQ(dirs[2].filename(), "bin");
  EXPECT_EQ(dirs[3], dirs[2].parent_path().parent_path() / "libexec" / "kestrio");
  EXPECT_EQ(dirs[4], fs::path(KESTRIO_SOURCE_DIR) / "bin");

  ScopedEnv own("PRAMBLE_FFPROBE", "/x/probe");
  EXPECT_THAT(candidates("ffprobe"), ::testing::ElementsAre("/x/probe", "/opt/tools/ffprobe",
                                                            (tools_bin_dir() / "ffprobe").string(),
                                                            (dirs[2] / "ffprobe").string(),
                                                            (dirs[3] / "ffprobe").string(),
                                                            (dirs[4] / "ffprobe").string()));
}

}  // namespace
}  // namespace kestrio::core::media_tools
