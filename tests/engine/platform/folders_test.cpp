#include "platform/folders.hpp"

#include "support/env.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace kestrio::platform {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;

TEST(Folders, UserDirsFileIsReadTheWayXdgUserDirReadsIt) {
  const fs::path home = "/home/ann";
  struct Case {
    const char* name;
    std::string text;
    fs::path folder;
  };
  const std::vector<Case> cases = {
      {"under home", "XDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_VIDEOS_DIR=\"$HOME/Videos\"\n", home / "Videos"},
      {"translated name with blanks", "XDG_VIDEOS_DIR=\"$HOME/Mes vidéos\"\n", home / "Mes vidéos"},
      {"absolute", "XDG_VIDEOS_DIR=\"/data/films\"\n", "/data/films"},
      {"escaped quote", "XDG_VIDEOS_DIR=\"$HOME/a \\\"b\\\"\"\n", home / "a \"b\""},
      {"the last line wins", "XDG_VIDEOS_DIR=\"$HOME/One\"\nXDG_VIDEOS_DIR=\"$HOME/Two\"\n", home / "Two"},
      {"comments and blanks", "# XDG_VIDEOS_DIR=\"$HOME/No\"\n\n  XDG_VIDEOS_DIR=\"$HOME/Yes\"  \n", home / "Yes"},
      {"home itself", "XDG_VIDEOS_DIR=\"$HOME\"\n", home},
      {"not set", "XDG_MUSIC_DIR=\"$HOME/Music\"\n", ""},
      {"other key with the same start", "XDG_VIDEOS_DIRX=\"$HOME/X\"\n", ""},
      {"relative", "XDG_VIDEOS_DIR=\"Videos\"\n", ""},
      {"a variable other than HOME", "XDG_VIDEOS_DIR=\"$HOMEX/Videos\"\n", ""},
      {"unquoted", "XDG_VIDEOS_DIR=$HOME/Videos\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(detail::user_dir_from(c.text, "XDG_VIDEOS_DIR", home), c.folder);
  }
}

class LinuxFolders : public ::testing::Test {
 protected:
  TempDir tmp_;
  ScopedEnv home_{"HOME", (tmp_ / "home").string()};
  ScopedEnv data_{"XDG_DATA_HOME", std::nullopt};
  ScopedEnv cache_{"XDG_CACHE_HOME", std::nullopt};
  ScopedEnv config_{"XDG_CONFIG_HOME", std::nullopt};
};

TEST_F(LinuxFolders, XdgVariablesCountOnlyWhenAbsolute) {
  EXPECT_EQ(data_home(), tmp_ / "home" / ".local" / "share");
  EXPECT_EQ(cache_home(), tmp_ / "home" / ".cache");
  for (const char* ignored : {"", "relative/path"}) {
    ScopedEnv data("XDG_DATA_HOME", ignored);
    ScopedEnv cache("XDG_CACHE_HOME", ignored);
    EXPECT_EQ(data_home(), tmp_ / "home" / ".local" / "share");
    EXPECT_EQ(cache_home(), tmp_ / "home" / ".cache");
  }
  ScopedEnv data("XDG_DATA_HOME", (tmp_ / "d").string());
  ScopedEnv cache("XDG_CACHE_HOME", (tmp_ / "c").string());
  EXPECT_EQ(data_home(), tmp_ / "d");
  EXPECT_EQ(cache_home(), tmp_ / "c");
}

TEST_F(LinuxFolders, VideosFolderComesFromTheUserDirsFileElseVideos) {
  EXPECT_EQ(videos_dir(), tmp_ / "home" / "Videos");
  tmp_.write("home/.config/user-dirs.dirs", "XDG_VIDEOS_DIR=\"$HOME/Filme\"\n");
  EXPECT_EQ(videos_dir(), tmp_ / "home" / "Filme");
  // XDG_CONFIG_HOME names the folder the file is read from.
  tmp_.write("config/user-dirs.dirs", "XDG_VIDEOS_DIR=\"/srv/videos\"\n");
  ScopedEnv config("XDG_CONFIG_HOME", (tmp_ / "config").string());
  EXPECT_EQ(videos_dir(), fs::path("/srv/videos"));
}

}  // namespace
}  // namespace kestrio::platform
