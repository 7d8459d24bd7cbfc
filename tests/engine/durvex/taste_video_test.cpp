#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "core/project.hpp"
#include "durvex/taste.hpp"
#include "support/env.hpp"
#include "support/temp_dir.hpp"

namespace kestrio::durvex::taste {
namespace {

using testing::ScopedEnv;
using testing::TempDir;
using Strings = std::vector<std::string>;

class TasteForVideo : public ::testing::Test {
 protected:
  TempDir tmp_{"kestrio-taste"};
  ScopedEnv data_{"PRAMBLE_DATA", (tmp_ / "data").string()};
  core::project::Project project_ = core::project::Project::create(tmp_ / "p", "Office life", "durvex");

  void dislikes(const std::string& slug, const Strings& names) {
    Json never = Json::array();
    for (const auto& n : names) never.push_back({{"name", n}});
    tmp_.write("data/taste/" + slug + ".json", Json{{"never", never}}.dump());
  }
  void script(const std::string& title, const Strings& lines) {
    Json beats = Json::array();
    for (const auto& l : lines) beats.push_back({{"id", "b"}, {"text", l}});
    std::ofstream(project_.dir() / "script.json") << Json{{"title", title}, {"beats", beats}}.dump();
  }
};

TEST_F(TasteForVideo, DropsWhatTheVideoIsAboutAndKeepsTheRest) {
  dislikes("my-channel", {"typewriter", "clock"});
  EXPECT_EQ(for_video(&project_).never(), (Strings{"typewriter", "clock"})) << "no channel: My channel's dislikes";
  EXPECT_EQ(for_video(&project_).title(), " Office life") << "no script: a space and the project's name";

  script("Typewriter days", {"one", "two"});
  EXPECT_EQ(for_video(&project_).never(), Strings{"clock"}) << "the title names it";
  script("Days", {"a typewriter", "typewriters", "no"});
  EXPECT_EQ(for_video(&project_).never(), (Strings{"typewriter", "clock"})) << "two lines are not enough";
  script("Days", {"a typewriter", "typewriters", "the typewriter"});
  EXPECT_EQ(for_video(&project_).never(), Strings{"clock"});

  std::ofstream(project_.dir() / "footage_plan.json") << R"({"look": {"main": ["wall clocks"]}})";
  EXPECT_EQ(for_video(&project_).never(), Strings{"typewriter"}) << "the plan's main subjects decide, not the lines";
  EXPECT_EQ(for_video(&project_, {"typewriters"}).never(), Strings{"clock"}) << "the caller's subjects win";
}

TEST_F(TasteForVideo, NeverFails) {
  dislikes("my-channel", {"clock"});
  EXPECT_TRUE(for_video(nullptr).never().empty());
  std::ofstream(project_.dir() / "script.json") << "{broken";
  EXPECT_TRUE(for_video(&project_).never().empty()) << "a broken script gives the empty taste";
  std::filesystem::remove(project_.dir() / "script.json");
  std::filesystem::remove(project_.dir() / "project.json");
  EXPECT_TRUE(for_video(&project_).never().empty()) << "no project record: the empty taste";
}

TEST_F(TasteForVideo, ReadsTheProjectsOwnChannel) {
  dislikes("cars", {"bicycle"});
  Json record = project_.load();
  record["channel"] = "Cars";
  project_.save(record);
  EXPECT_EQ(for_video(&project_).never(), Strings{"bicycle"});
}

}  // namespace
}  // namespace kestrio::durvex::taste
