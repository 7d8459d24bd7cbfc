// Sizes, free space, drives, folder markers and the model cache of the storage module.
#include "core/storage.hpp"

#include "support/env.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrio::core::storage {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using testing::ScopedEnv;
using testing::TempDir;

class StorageRoom : public ::testing::Test {
 protected:
  TempDir tmp_;
  ScopedEnv home_{"HOME", (tmp_ / "home").string()};
  ScopedEnv data_{"PRAMBLE_DATA", (tmp_ / "data").string()};
};

TEST_F(StorageRoom, SizeOfCountsFilesAndLinksButNeverWhatLinksLeadTo) {
  const std::string big(100000, 'x');
  tmp_.write("elsewhere/big.bin", big);
  tmp_.write("elsewhere/dir/inner.bin", big);
  tmp_.write("tree/a.txt", "12345");
  tmp_.write("tree/sub/b.txt", "123");
  fs::create_symlink(tmp_ / "elsewhere" / "big.bin", tmp_ / "tree" / "to-file");
  fs::create_directory_symlink(tmp_ / "elsewhere" / "dir", tmp_ / "tree" / "to-dir");
  fs::create_symlink(tmp_ / "nowhere", tmp_ / "tree" / "broken");

  const auto link_size = [](const fs::path& p) { return static_cast<std::int64_t>(fs::read_symlink(p).string().size()); };
  EXPECT_EQ(size_of(tmp_ / "tree"), 5 + 3 + link_size(tmp_ / "tree" / "to-file") + link_size(tmp_ / "tree" / "broken"));
  EXPECT_EQ(size_of(tmp_ / "tree" / "a.txt"), 5);
  EXPECT_EQ(size_of(tmp_ / "tree" / "to-file"), 100000) << "a link to a file given directly counts as the file";
  EXPECT_EQ(size_of(tmp_ / "missing"), 0);
}

TEST_F(StorageRoom, FreeSpaceMeasuresTheNearestExistingFolder) {
  fs::create_directories(tmp_ / "here");
  const FreeSpace s = free_space(tmp_ / "here" / "not" / "yet");
  EXPECT_EQ(s.path, (tmp_ / "here").string());
  EXPECT_GT(s.total, 0);
  EXPECT_GE(s.total, s.free);
  EXPECT_EQ(to_json(s).dump().rfind(R"({"path":)", 0), 0u);
}

TEST_F(StorageRoom, GbAndNeedForBuildFollowTheDocumentedNumbers) {
  EXPECT_EQ(gb(1610612736), "1.5 GB");
  EXPECT_EQ(gb(0), "0.0 GB");
  EXPECT_EQ(gb(123456789), "0.1 GB");
  const std::vector<std::pair<std::int64_t, std::int64_t>> needs = {
      {0, 2362232012}, {75, 2362232012}, {150, 2362232012}, {300, 3865470566}, {450, 5368709119}, {1500, 15891378995}};
  for (const auto& [words, bytes] : needs) EXPECT_EQ(need_for_build(words), bytes) << words;
  EXPECT_EQ(gb(static_cast<double>(need_for_build(450))), "5.0 GB");
}

TEST_F(StorageRoom, CheckSpaceRefusesOnlyWhenTheDriveIsKnownAndTooSmall) {
  fs::create_directories(tmp_ / "Trip");
  EXPECT_NO_THROW(check_space(tmp_ / "Trip", 0)) << "a test machine has more than 2.2 GB free";
  // A drive larger than any disk needs more words than any free room.
  const std::int64_t words = 150LL * 1000000;
  try {
    check_space(tmp_ / "Trip", words);
    FAIL();
  } catch (const NotEnoughSpace& e) {
    const std::string m = e.what();
    EXPECT_EQ(m.rfind("Not enough free space to build: this video needs about ", 0), 0u) << m;
    EXPECT_NE(m.find(" is free on the drive holding Trip. Archive old projects in Storage, or free some space, then build again."),
              std::string::npos) << m;
  }
}

TEST_F(StorageRoom, DrivesListTheComputerFirstThenVolumesThatAreFoldersNotLinks) {
  fs::create_directories(tmp_ / "media" / "Backup");
  tmp_.write("media/file.txt", "x");
  fs::create_directory_symlink(tmp_ / "media" / "Backup", tmp_ / "media" / "Alias");
  const std::vector<Drive> list = detail::drives_in({tmp_ / "media", tmp_ / "absent"});
  ASSERT_EQ(list.size(), 2u);
  const std::string first = to_json(list[0]).dump();
  EXPECT_EQ(first.rfind(R"({"name":"This computer","path":"/","free":)", 0), 0u) << first;
  EXPECT_TRUE(list[0].internal);
  EXPECT_EQ(list[1].name, "Backup");
  EXPECT_EQ(list[1].path, (tmp_ / "media" / "Backup").string());
  EXPECT_FALSE(list[1].internal);
}

TEST_F(StorageRoom, MarkerIsOneLineAndAReadOnlyFolderGoesWithout) {
  fs::create_directories(tmp_ / "kept");
  mark_folder(tmp_ / "kept", "abc", "clips");
  mark_folder(tmp_ / "kept", "abc", "kept");
  EXPECT_EQ(testing::read_file(tmp_ / "kept" / ".kestrio-folder.json"), R"({"id": "abc", "kind": "kept"})");
  mark_folder(tmp_ / "missing", "abc", "kept");
  EXPECT_FALSE(fs::exists(tmp_ / "missing"));
  if (::geteuid() != 0) {
    fs::create_directories(tmp_ / "ro");
    fs::permissions(tmp_ / "ro", fs::perms::owner_read | fs::perms::owner_exec);
    EXPECT_NO_THROW(mark_folder(tmp_ / "ro", "abc", "kept"));
    EXPECT_FALSE(fs::exists(tmp_ / "ro" / ".kestrio-folder.json"));
    fs::permissions(tmp_ / "ro", fs::perms::owner_all);
  }
}

TEST_F(StorageRoom, FindMovedSearchesDrivesShallowFirstAndKeepsTheFirstFind) {
  const fs::path d1 = tmp_ / "vol" / "Backup 1";
  const fs::path d2 = tmp_ / "vol" / "Other";
  tmp_.write("vol/Backup 1/Clips/.kestrio-folder.json", R"({"id": "clips", "kind": "clips"})");
  tmp_.write("vol/Backup 1/.pramble-folder.json", R"({"id": "top", "kind": "kept"})");
  tmp_.write("vol/Backup 1/a/b/deep/.kestrio-folder.json", R"({"id": "deep", "kind": "kept"})");
  tmp_.write("vol/Backup 1/a/b/c/toodeep/.kestrio-folder.json", R"({"id": "toodeep", "kind": "kept"})");
  tmp_.write("vol/Backup 1/x/y/.kestrio-folder.json", R"({"id": "clips", "kind": "clips"})");  // deeper twin
  tmp_.write("vol/Backup 1/bad/.kestrio-folder.json", "not json");
  tmp_.write("vol/Other/Clips/.kestrio-folder.json", R"({"id": "clips", "kind": "clips"})");  // later drive
  fs::create_directories(tmp_ / "still-here");
  tmp_.write("vol/Other/still/.kestrio-folder.json", R"({"id": "here", "kind": "kept"})");
  tmp_.write("file-now", "x");

  const ordered_json entries = ordered_json::parse(R"([
    {"id": "clips", "path": "/Volumes/Backup/Clips"},
    {"id": "top", "path": "/Volumes/Backup"},
    {"id": "deep", "path": "/gone/deep"},
    {"id": "toodeep", "path": "/gone/toodeep"},
    {"id": "here", "path": ")" + (tmp_ / "still-here").string() + R"("},
    {"id": "file", "path": ")" + (tmp_ / "file-now").string() + R"("}
  ])");
  const auto found = detail::find_moved_in(entries, {d1, d2});
  const std::map<std::string, std::string> want = {
      {"clips", (d1 / "Clips").string()}, {"top", d1.string()}, {"deep", (d1 / "a" / "b" / "deep").string()}};
  EXPECT_EQ(found, want);

  const ordered_json none = ordered_json::parse(R"([{"id": "here", "path": ")" + (tmp_ / "still-here").string() + R"("}])");
  EXPECT_TRUE(find_moved(none).empty());
}

TEST_F(StorageRoom, PruneCacheDropsOldestFilesWithTheirMarkersUntilUnderTheCap) {
  const fs::path models = tmp_ / "data" / "models";
  const auto file = [&](const std::string& rel, std::size_t bytes, int age_hours) {
    const fs::path p = tmp_.write("data/" + rel, std::string(bytes, 'm'));
    const auto t = fs::file_time_type::clock::now() - std::chrono::hours(age_hours);
    fs::last_write_time(p, t);
    // Access time is the later of the two only when set; make it old too.
    struct timespec times[2];
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::system_clock::now().time_since_epoch() - std::chrono::hours(age_hours)).count();
    times[0] = {static_cast<time_t>(secs), 0};
    times[1] = {static_cast<time_t>(secs), 0};
    ::utimensat(AT_FDCWD, p.c_str(), times, 0);
    return p;
  };
  // A cap of 1 GB is the smallest; use fractions of it through cap_gb.
  const std::size_t unit = 1024 * 1024;
  const fs::path oldest = file("models/oldest.onnx", 4 * unit, 50);
  file("models/oldest.onnx.ok", 64, 1);
  const fs::path kept = file("fonts/kept.ttf", 4 * unit, 60);
  const fs::path middle = file("models/sub/middle.bin", 4 * unit, 40);
  const fs::path newest = file("fonts/newest.ttf", 4 * unit, 1);

  EXPECT_EQ(cache_size(), static_cast<std::int64_t>(16 * unit + 64));
  const std::set<std::string> keep = {kept.string()};
  const double cap = 9.0 * unit / static_cast<double>(GB);  // room for two of the four
  EXPECT_EQ(prune_cache(cap, &keep), static_cast<std::int64_t>(8 * unit));
  EXPECT_FALSE(fs::exists(oldest));
  EXPECT_FALSE(fs::exists(models / "oldest.onnx.ok")) << "the marker goes with its file";
  EXPECT_FALSE(fs::exists(middle));
  EXPECT_TRUE(fs::exists(kept)) << "kept even though it is the oldest";
  EXPECT_TRUE(fs::exists(newest));
  EXPECT_EQ(prune_cache(cap, &keep), 0) << "already under the cap";
  EXPECT_EQ(prune_cache(0.0), 0) << "0 uses the saved 5 GB";
  fs::remove_all(tmp_ / "data");
  EXPECT_EQ(prune_cache(), 0);
}

}  // namespace
}  // namespace kestrio::core::storage
