#include "base/atomic_file.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/errors.hpp"
#include "base/threads.hpp"
#include "support/temp_dir.hpp"

namespace kestrio::base {
namespace {

namespace fs = std::filesystem;
using kestrio::testing::TempDir;

TEST(AtomicFile, ReplacesTheWholeFileAndLeavesNoTemporary) {
  TempDir dir;
  fs::path target = dir / "store.json";
  write_atomic(target, "first, and longer than the second");
  write_atomic(target, std::string("se\0cond", 7));
  EXPECT_EQ(read_file(target), std::string("se\0cond", 7));
  EXPECT_FALSE(fs::exists(dir / "store.json.tmp"));

  fs::path tmp = dir / "store.tmp";
  write_atomic(target, "third", tmp);
  EXPECT_EQ(read_file_or_throw(target), "third");
  EXPECT_FALSE(fs::exists(tmp));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(AtomicFile, FailedWriteKeepsTheTargetAndRemovesTheTemporary) {
  TempDir dir;
  // A non-empty folder under the target's name makes the final rename fail after the temporary
  // file was written.
  fs::path target = dir / "busy";
  dir.write("busy/inside", "x");
  try {
    write_atomic(target, "new");
    FAIL() << "expected a failure";
  } catch (const RuntimeError& e) {
    EXPECT_NE(e.sentence().find(target.string()), std::string::npos) << e.sentence();
    EXPECT_EQ(e.sentence().back(), '.');
  }
  EXPECT_FALSE(fs::exists(dir / "busy.tmp"));
  EXPECT_TRUE(fs::is_directory(target));

  EXPECT_THROW(write_atomic(dir / "missing-folder" / "f.json", "x"), RuntimeError);
}

TEST(AtomicFile, ConcurrentWritersOfOneTargetNeverMixOrFail) {
  TempDir dir;
  fs::path target = dir / "shared.json";
  std::vector<std::string> contents;
  for (char c = 'a'; c < 'a' + 6; ++c) contents.emplace_back(200000, c);
  const std::set<std::string> allowed(contents.begin(), contents.end());
  std::vector<std::thread> writers;
  std::atomic<int> failures{0};
  for (const auto& content : contents) {
    writers.push_back(start_thread("writer", [&, content] {
      for (int i = 0; i < 20; ++i) {
        try {
          write_atomic(target, content);
          auto seen = read_file_or_throw(target);
          if (allowed.count(seen) == 0) ++failures;
        } catch (const Error&) {
          ++failures;
        }
      }
    }));
  }
  for (auto& writer : writers) writer.join();
  EXPECT_EQ(failures, 0);
  EXPECT_FALSE(fs::exists(dir / "shared.json.tmp"));
}

TEST(AtomicFile, PartPathsAreUniqueSiblingsThatKeepTheExtension) {
  TempDir dir;
  fs::path target = dir / "clip.mp4";
  fs::path a = unique_part_path(target);
  fs::path b = unique_part_path(target);
  EXPECT_NE(a, b);
  for (const auto& part : {a, b}) {
    EXPECT_EQ(part.parent_path(), dir.path());
    EXPECT_EQ(part.extension(), ".mp4");
    EXPECT_EQ(part.filename().string().rfind("clip.", 0), 0u);
    EXPECT_NE(part.filename().string().find(".part.mp4"), std::string::npos);
  }
  EXPECT_FALSE(fs::exists(a));

  dir.write(a.filename().string(), "rendered");
  commit_part(a, target);
  EXPECT_EQ(read_file(target), "rendered");
  EXPECT_FALSE(fs::exists(a));
  EXPECT_THROW(commit_part(b, target), RuntimeError);
  EXPECT_EQ(read_file(target), "rendered");
}

TEST(AtomicFile, ReadFileTellsMissingFromUnreadable) {
  TempDir dir;
  EXPECT_EQ(read_file(dir / "nothing"), std::nullopt);
  EXPECT_THROW(read_file_or_throw(dir / "nothing"), RuntimeError);
  EXPECT_THROW(read_file(dir.path()), RuntimeError);
  dir.write("empty", "");
  EXPECT_EQ(read_file(dir / "empty"), "");
}

}  // namespace
}  // namespace kestrio::base
