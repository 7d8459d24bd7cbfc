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

TEST(PickRoutesTable, BothRoutesAreServed) {
  for (const char* path : {"/pick/file", "/pick/media"}) {
    EXPECT_TRUE(find_route(routes(), "POST", path)) << path;
    EXPECT_FALSE(find_route(routes(), "GET", path)) << path;
  }
}

}  // namespace
}  // namespace kestrio::server
