#include "core/trash.hpp"

#include "base/threads.hpp"
#include "base/timefmt.hpp"
#include "support/env.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace kestrio::core::trash {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;

std::string trash_error(const fs::path& p) {
  try {
    move(p);
  } catch (const TrashError& e) {
    return e.what();
  }
  return "(no TrashError)";
}

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

class Trash : public ::testing::Test {
 protected:
  TempDir tmp_;
  ScopedEnv xdg_{"XDG_DATA_HOME", (tmp_ / "data").string()};
  fs::path trash_ = tmp_ / "data" / "Trash";
};

TEST_F(Trash, IsCalledTrash) { EXPECT_EQ(name(), "Trash"); }

TEST_F(Trash, NothingThereLeavesNoTrace) {
  EXPECT_EQ(trash_error(tmp_ / "gone.mp4"), "It isn't there any more.");
  EXPECT_FALSE(fs::exists(tmp_ / "data"));
}

TEST_F(Trash, MovesAFileAndRecordsWhereItWas) {
  const fs::path item = tmp_.write("My clip é%.mp4", "frames");
  const double before = base::unix_now();
  move(item);
  EXPECT_FALSE(fs::exists(item));
  EXPECT_EQ(testing::read_file(trash_ / "files" / "My clip é%.mp4"), "frames");

  const std::string info = testing::read_file(trash_ / "info" / "My clip é%.mp4.trashinfo");
  const std::string head = "[Trash Info]\nPath=" + tmp_.path().string() + "/My%20clip%20%C3%A9%25.mp4\nDeletionDate=";
  ASSERT_EQ(info.substr(0, head.size()), head) << info;
  const std::string date = info.substr(head.size());
  // Local time to the second, no zone; the move happened within this test.
  const std::string earliest = base::local_time("%Y-%m-%dT%H:%M:%S", before) + "\n";
  const std::string latest = base::local_time("%Y-%m-%dT%H:%M:%S", base::unix_now()) + "\n";
  EXPECT_GE(date, earliest);
  EXPECT_LE(date, latest);
  EXPECT_EQ(date.size(), std::string("2026-12-16T05:53:00\n").size());
}

TEST_F(Trash, MovesFoldersWholeAndLinksAsLinks) {
  tmp_.write("project/media/a.mp4", "a");
  tmp_.write("project/project.json", "{}");
  fs::create_symlink(tmp_ / "nowhere", tmp_ / "dangling");

  move(fs::path((tmp_ / "project").string() + "/"));  // a trailing separator names the same folder
  move(tmp_ / "dangling");

  EXPECT_EQ(names_in(trash_ / "files"), (std::set<std::string>{"project", "dangling"}));
  EXPECT_EQ(names_in(trash_ / "info"), (std::set<std::string>{"project.trashinfo", "dangling.trashinfo"}));
  EXPECT_EQ(testing::read_file(trash_ / "files" / "project" / "media" / "a.mp4"), "a");
  EXPECT_TRUE(fs::is_symlink(trash_ / "files" / "dangling"));
  EXPECT_EQ(fs::read_symlink(trash_ / "files" / "dangling"), tmp_ / "nowhere");
  EXPECT_FALSE(fs::exists(fs::symlink_status(tmp_ / "dangling")));
}

TEST_F(Trash, TakenNamesGetANumberAndNothingIsReplaced) {
  struct Case {
    std::vector<std::string> files;  // already in files/
    std::vector<std::string> infos;  // already in info/ (left-overs count too)
    std::string want;
  };
  const Case cases[] = {
      {{}, {}, "clip.mp4"},
      {{"clip.mp4", "clip.mp4 2"}, {"clip.mp4.trashinfo", "clip.mp4 2.trashinfo"}, "clip.mp4 3"},
      {{}, {"clip.mp4.trashinfo"}, "clip.mp4 2"},
      {{"clip.mp4"}, {}, "clip.mp4 2"},
  };
  for (const auto& c : cases) {
    fs::remove_all(trash_);
    for (const auto& f : c.files) tmp_.write("data/Trash/files/" + f, "old " + f);
    for (const auto& i : c.infos) tmp_.write("data/Trash/info/" + i, "old info");
    move(tmp_.write("clip.mp4", "new"));
    EXPECT_EQ(testing::read_file(trash_ / "files" / c.want), "new") << c.want;
    EXPECT_TRUE(fs::exists(trash_ / "info" / (c.want + ".trashinfo"))) << c.want;
    for (const auto& f : c.files) EXPECT_EQ(testing::read_file(trash_ / "files" / f), "old " + f);
    for (const auto& i : c.infos) EXPECT_EQ(testing::read_file(trash_ / "info" / i), "old info");
  }
}

TEST_F(Trash, MovesAtTheSameMomentNeverShareAnEntry) {
  constexpr int kItems = 16;
  for (int i = 0; i < kItems; ++i) tmp_.write("src" + std::to_string(i) + "/clip.mp4", std::to_string(i));
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kItems; ++i) {
    threads.push_back(base::start_thread("trash-" + std::to_string(i), [&, i] {
      ++ready;
      while (ready < kItems) std::this_thread::yield();
      move(tmp_ / ("src" + std::to_string(i)) / "clip.mp4");
    }));
  }
  for (auto& t : threads) t.join();

  std::set<std::string> contents;
  for (const auto& e : fs::directory_iterator(trash_ / "files")) {
    contents.insert(testing::read_file(e.path()));
    EXPECT_TRUE(fs::exists(trash_ / "info" / (e.path().filename().string() + ".trashinfo")));
  }
  EXPECT_EQ(contents.size(), static_cast<std::size_t>(kItems)) << "every item kept, none replaced";
  EXPECT_EQ(names_in(trash_ / "info").size(), static_cast<std::size_t>(kItems));
}

TEST_F(Trash, AnEmptyDataHomeMeansTheHomeFolder) {
  ScopedEnv empty{"XDG_DATA_HOME", ""};
  ScopedEnv home{"HOME", (tmp_ / "home").string()};
  move(tmp_.write("home/notes.txt", "n"));
  EXPECT_EQ(testing::read_file(tmp_ / "home" / ".local" / "share" / "Trash" / "files" / "notes.txt"), "n");
}

TEST_F(Trash, TrashFolderInTheWayFailsWithTheSystemErrorAndKeepsTheItem) {
  tmp_.write("data/Trash", "a file where the folder should be");
  const fs::path item = tmp_.write("clip.mp4", "x");
  EXPECT_THROW(move(item), fs::filesystem_error);
  EXPECT_TRUE(fs::exists(item));
}

TEST_F(Trash, AFolderHoldingTheTrashFailsWithASentenceAndLeavesNoEntries) {
  tmp_.write("data/clip.mp4", "x");
  fs::create_directories(trash_ / "files");
  EXPECT_EQ(trash_error(tmp_ / "data"), "Couldn't move it to the Trash, because the Trash folder is inside it.");
  EXPECT_EQ(testing::read_file(tmp_ / "data" / "clip.mp4"), "x");
  EXPECT_TRUE(names_in(trash_ / "info").empty());
  EXPECT_TRUE(names_in(trash_ / "files").empty());
}

// An item on another drive goes to that drive's own trash, never across drives. /dev/shm is a
// drive of its own on Linux machines; the test needs it writable and apart from the temp folder.
TEST_F(Trash, AnItemOnAnotherDriveGoesToThatDrivesTrash) {
  struct stat shm, here;
  if (stat("/dev/shm", &shm) != 0 || stat(tmp_.path().c_str(), &here) != 0 || shm.st_dev == here.st_dev ||
      access("/dev/shm", W_OK) != 0) {
    GTEST_SKIP() << "needs /dev/shm as a writable file system apart from " << tmp_.path();
  }
  // The drive's top folder: the highest folder above /dev/shm on the same file system.
  fs::path top = "/dev/shm";
  for (struct stat st; top.has_relative_path() && stat(top.parent_path().c_str(), &st) == 0 &&
                       st.st_dev == shm.st_dev;) {
    top = top.parent_path();
  }
  const fs::path drive_trash = top / (".Trash-" + std::to_string(geteuid()));
  const bool had_trash = fs::exists(fs::symlink_status(drive_trash));
  if (had_trash && !fs::is_directory(fs::symlink_status(drive_trash))) GTEST_SKIP() << drive_trash << " is in use";
  std::string pattern = "/dev/shm/kestrio-trash-test-XXXXXX";
  ASSERT_NE(mkdtemp(pattern.data()), nullptr);
  const fs::path dir = pattern;
  const std::string own = dir.filename().string() + " clip.mp4";
  // Whatever happens, the drive is left as it was found.
  struct Cleanup {
    fs::path dir, trash, entry;
    bool had;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(dir, ec);
      if (!had) {
        fs::remove_all(trash, ec);
      } else {
        fs::remove_all(trash / "files" / entry, ec);
        fs::remove(trash / "info" / (entry.string() + ".trashinfo"), ec);
      }
    }
  } cleanup{dir, drive_trash, own, had_trash};
  const fs::path item = dir / own;
  { std::ofstream(item) << "far"; }

  if (!had_trash) {
    // A drive whose trash can't be had: the item stays, and the customer gets a sentence.
    { std::ofstream(drive_trash) << "in the way"; }
    EXPECT_EQ(trash_error(item), "Couldn't move it to the Trash.");
    EXPECT_TRUE(fs::exists(item));
    fs::remove(drive_trash);
  }

  move(item);
  EXPECT_FALSE(fs::exists(item));
  EXPECT_EQ(testing::read_file(drive_trash / "files" / own), "far");
  if (!had_trash) {
    EXPECT_EQ(fs::status(drive_trash).permissions() & fs::perms::all, fs::perms::owner_all);
  }
  // Remembered relative to the drive's top folder.
  const std::string info = testing::read_file(drive_trash / "info" / (own + ".trashinfo"));
  std::string encoded;
  for (char c : (item.lexically_relative(top)).string()) encoded += c == ' ' ? std::string("%20") : std::string(1, c);
  EXPECT_NE(info.find("\nPath=" + encoded + "\n"), std::string::npos) << info;
  EXPECT_FALSE(fs::exists(trash_ / "files" / own)) << "nothing crossed to the home trash";
}

}  // namespace
}  // namespace kestrio::core::trash
