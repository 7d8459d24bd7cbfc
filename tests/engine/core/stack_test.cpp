#include "core/stack.hpp"

#include "support/env.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace kestrio::core::stack {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;

TEST(Named, PicksTheOldNameOnlyWhenOnlyItExists) {
  TempDir tmp;
  EXPECT_EQ(named(tmp.path()), tmp / "Kestrio");
  EXPECT_FALSE(fs::exists(tmp / "Kestrio")) << "named creates nothing";

  tmp.write("pramble", "");  // any kind of entry counts, not only a folder
  EXPECT_EQ(named(tmp.path()), tmp / "pramble");

  fs::create_directory(tmp / "Kestrio");
  EXPECT_EQ(named(tmp.path()), tmp / "Kestrio");

  EXPECT_EQ(named(tmp.path(), "new", "Kestrio"), tmp / "Kestrio");
}

class DataDir : public ::testing::Test {
 protected:
  TempDir home_;
  ScopedEnv home_env_{"HOME", home_.path().string()};
  ScopedEnv data_env_{"PRAMBLE_DATA", std::nullopt};
  ScopedEnv xdg_env_{"XDG_DATA_HOME", std::nullopt};
  fs::path support_ = home_ / ".local" / "share";
};

TEST_F(DataDir, FreshInstallCreatesTheNewFolderAndRecreatesItWhenDeleted) {
  EXPECT_EQ(data_dir(), support_ / "Kestrio");
  EXPECT_TRUE(fs::is_directory(support_ / "Kestrio"));
  fs::remove_all(support_ / "Kestrio");
  EXPECT_EQ(data_dir(), support_ / "Kestrio");
  EXPECT_TRUE(fs::is_directory(support_ / "Kestrio"));
}

TEST_F(DataDir, AnInstallWithOnlyTheOldFolderKeepsUsingIt) {
  fs::create_directories(support_ / "pramble");
  EXPECT_EQ(data_dir(), support_ / "pramble");
  EXPECT_EQ(data_dir(), support_ / "pramble");
  EXPECT_FALSE(fs::exists(support_ / "Kestrio"));

  fs::create_directories(support_ / "Kestrio");
  EXPECT_EQ(data_dir(), support_ / "Kestrio");
}

TEST_F(DataDir, EnvironmentFolderWinsWhenNotEmptyAndIsCreatedWithParents) {
  {
    ScopedEnv data("PRAMBLE_DATA", "");
    EXPECT_EQ(data_dir(), support_ / "Kestrio");
  }
  TempDir other;
  const fs::path wanted = other / "deep" / "er" / "data";
  ScopedEnv data("PRAMBLE_DATA", wanted.string());
  EXPECT_EQ(data_dir(), wanted);
  EXPECT_TRUE(fs::is_directory(wanted));
}

TEST_F(DataDir, FailsWhenAPlainFileIsInTheWay) {
  const fs::path file = home_.write("a-file", "x");
  {
    ScopedEnv data("PRAMBLE_DATA", file.string());
    EXPECT_THROW(data_dir(), fs::filesystem_error);
  }
  home_.write(".local", "not a folder");
  EXPECT_THROW(data_dir(), fs::filesystem_error);
}

TEST_F(DataDir, AnAbsoluteXdgDataHomeHoldsTheFolder) {
  TempDir xdg;
  {
    ScopedEnv set("XDG_DATA_HOME", xdg.path().string());
    EXPECT_EQ(data_dir(), xdg / "Kestrio");
  }
  // A relative value is no XDG folder: the default stands.
  ScopedEnv relative("XDG_DATA_HOME", "relative/share");
  EXPECT_EQ(data_dir(), support_ / "Kestrio");
}

}  // namespace
}  // namespace kestrio::core::stack
