#include "core/keep.hpp"

#include "core/storage.hpp"
#include "support/env.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestrio::core::keep {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;

TEST(KeepLocation, IsTheFootageSettingWithTildeExpandedElseTheDefault) {
  TempDir tmp;
  ScopedEnv home("HOME", (tmp / "home").string());
  ScopedEnv data("PRAMBLE_DATA", (tmp / "data").string());
  fs::create_directories(tmp / "real");
  fs::create_directory_symlink(tmp / "real", tmp / "link");

  struct Case {
    std::string file;
    fs::path want;
  };
  const std::vector<Case> cases = {
      {"", tmp / "home" / "Movies" / "Kestrio footage"},
      {R"({"footage_dir": ""})", tmp / "home" / "Movies" / "Kestrio footage"},
      {R"({"footage_dir": 12})", tmp / "home" / "Movies" / "Kestrio footage"},
      {R"({"footage_dir": "~/Kept"})", tmp / "home" / "Kept"},
      {R"({"footage_dir": "/Volumes/SSD/Kept"})", "/Volumes/SSD/Kept"},  // an unplugged drive is fine
      {R"({"footage_dir": ")" + (tmp / "link").string() + R"("})", tmp / "link"},  // not resolved
  };
  for (const auto& c : cases) {
    tmp.write("data/storage.json", c.file);
    EXPECT_EQ(location(), c.want) << c.file;
  }
  EXPECT_FALSE(fs::exists(tmp / "home")) << "nothing is created";
}

}  // namespace
}  // namespace kestrio::core::keep
