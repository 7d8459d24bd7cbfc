#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <string>
#include <vector>

#include "base/errors.hpp"
#include "server/handlers.hpp"
#include "support/env.hpp"
#include "support/fake_picker.hpp"
#include "support/temp_dir.hpp"

namespace kestrio::server {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;

// A stand-in zenity that records its arguments and "chooses" two files.
class PickRoutes : public ::testing::Test {
 protected:
  void SetUp() override { picker_.answer("/a/one.mp4\n/a/two.png\n"); }
  std::vector<std::string> args() const { return picker_.args(); }

  testing::FakePicker picker_;
};

TEST_F(PickRoutes, AnswersWithTheChosenPaths) {
  EXPECT_EQ(h_pick_file(Json::object(), {}), Json({{"path", "/a/one.mp4\n/a/two.png"}}));
  // Defaults: any kind of file (no filter), the standard prompt.
  EXPECT_THAT(args(), ::testing::ElementsAre("--file-selection", "--title=Choose a file"));

  h_pick_file(Json{{"kind", "video"}, {"prompt", ""}, {"extra", 1}}, {});
  EXPECT_EQ(args().at(1), "--title=Choose a file");
  EXPECT_THAT(args().at(2), ::testing::StartsWith("--file-filter=Video files |"));

  EXPECT_EQ(h_pick_media(Json{{"prompt", "Add footage"}}, {}), Json({{"paths", {"/a/one.mp4", "/a/two.png"}}}));
  EXPECT_EQ(args().at(1), "--title=Add footage");
}

TEST_F(PickRoutes, ChooserThatCantBeShownIsACustomerError) {
  TempDir empty;
  ScopedEnv path("PATH", empty.path().string());
  try {
    h_pick_media(Json::object(), {});
    ADD_FAILURE() << "no error";
  } catch (const base::ValueError& e) {
    EXPECT_EQ(e.sentence(), "No file chooser can be shown on this computer; install zenity and try again.");
  }
  EXPECT_THROW(h_pick_file(Json{{"kind", 3}}, {}), base::ValueError);
}

// Only the app's own files and folders are shown; this computer has no file browser at all, so a
// path that passes the checks ends in that sentence.
TEST(RevealRoute, ShowsOnlyTheAppsOwnFiles) {
  TempDir home;
  ScopedEnv home_env("HOME", home.path().string());
  ScopedEnv data_env("PRAMBLE_DATA", (home / "data").string());
  ScopedEnv projects_env("PRAMBLE_PROJECTS", (home / "projects").string());
  ScopedEnv path("PATH", (home / "no-programs").string());
  fs::create_directories(home / "projects" / "My video");
  home.write("outside.mp4", "x");
  struct Case {
    std::string path;
    std::string sentence;
  };
  const Case cases[] = {
      {(home / "outside.mp4").string(), "That file is outside Kestrio's folders."},
      {(home / "projects" / ".." / "outside.mp4").string(), "That file is outside Kestrio's folders."},
      {(home / "projects" / "gone.mp4").string(), "File not found."},
      {(home / "projects" / "My video").string(), "No file browser can be shown on this computer."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    try {
      h_reveal(Json{{"path", c.path}}, {});
      ADD_FAILURE() << "no error";
    } catch (const base::Error& e) {
      EXPECT_EQ(e.sentence(), c.sentence);
    }
  }
  EXPECT_THROW(h_reveal(Json::object(), {}), base::KeyError);
}

TEST(PickRoutesTable, BothRoutesAreServed) {
  EXPECT_TRUE(find_route(routes(), "POST", "/reveal"));
  for (const char* path : {"/pick/file", "/pick/media"}) {
    EXPECT_TRUE(find_route(routes(), "POST", path)) << path;
    EXPECT_FALSE(find_route(routes(), "GET", path)) << path;
  }
}

}  // namespace
}  // namespace kestrio::server
