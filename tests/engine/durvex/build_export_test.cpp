#include "durvex/build_export.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/storage.hpp"
#include "support/env.hpp"
#include "support/media.hpp"
#include "support/temp_dir.hpp"

namespace kestrio::durvex::build {
namespace {

using testing::ScopedEnv;
using testing::TempDir;
namespace fs = std::filesystem;

std::string read(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class AfterExport : public ::testing::Test {
 protected:
  TempDir tmp_{"kestrio-export"};
  ScopedEnv home_{"HOME", (tmp_ / "home").string()};
  ScopedEnv data_{"PRAMBLE_DATA", (tmp_ / "data").string()};
  ScopedEnv projects_{"PRAMBLE_PROJECTS", (tmp_ / "projects").string()};
  Project project_ = Project::create(tmp_ / "projects" / "p", "P", "durvex");
  std::vector<std::string> log_;
  base::LogFn log = [this](const std::string& line) { log_.push_back(line); };

  // A stock clip and two pictures from one web page on the timeline.
  void use_assets(bool web = true) {
    Json video = Json::array();
    video.push_back({{"asset", project_.record({{"source", "pexels"},
                                                 {"asset_id", "1"},
                                                 {"license", "Pexels License"},
                                                 {"attribution", "Ann"},
                                                 {"page_url", "https://www.pexels.com/video/1/"}})}});
    if (web) {
      for (const char* id : {"a", "b"})
        video.push_back({{"asset", project_.record({{"source", "web"},
                                                     {"asset_id", id},
                                                     {"license", "web-page"},
                                                     {"attribution", "City <News>"},
                                                     {"page_url", "https://news.example/story"}})}});
    }
    for (std::size_t i = 0; i < video.size(); ++i) {
      video[i]["start"] = static_cast<double>(i);
      video[i]["end"] = static_cast<double>(i + 1);
    }
    Json d = project_.load();
    d["timeline"]["tracks"]["video"] = video;
    project_.save(d);
  }

  Script script() const {
    Script sc;
    sc.title = "River town";
    script::Beat b;
    b.id = "b1";
    b.text = "The river rose in the dark.";
    sc.beats.push_back(b);
    return sc;
  }
};

TEST_F(AfterExport, WritesTheDescriptionCreditsAndTheWebPagesNote) {
  use_assets();
  core::storage::save_settings(Json{{"keep_footage", "never"}});
  const fs::path video = project_.dir() / "exports" / "River town.mp4";
  fs::create_directories(video.parent_path());
  testing::make_test_video(video, 3.0, 160, 90);
  const Json result = after_export(project_, script(), video, {}, std::nullopt, log);

  const std::string description = read(video.parent_path() / "River town - description.txt");
  EXPECT_EQ(description, result["description"]);
  EXPECT_NE(description.find("Footage credits:\n- Ann \u2014 https://www.pexels.com/video/1/"), std::string::npos) << description;
  EXPECT_FALSE(fs::exists(video.parent_path() / "River town - full credits.txt"));

  EXPECT_EQ(read(video.parent_path() / "River town - pictures from web pages.txt"),
            std::string(WEB_PAGES_WARNING) +
                "\n\nThis video uses pictures, clips or views of these pages:\n\n- City <News>\n  https://news.example/story  (2 shots)\n");
  EXPECT_EQ(result["web_pages"], Json::parse(R"([{"page": "https://news.example/story", "title": "City <News>", "shots": 2}])"));
  EXPECT_NE(std::find(log_.begin(), log_.end(),
                      std::string("2 shot(s) come from 1 web page(s); the list is in \"River town - pictures from web pages.txt\" "
                                  "next to the video. ") +
                          WEB_PAGES_WARNING),
            log_.end());
  EXPECT_TRUE(result["keep_offer"].is_null()) << "the setting says never";

  // The export was checked, and the record saved for the project view.
  std::vector<std::string> keys;
  for (const auto& [k, v] : result.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"description", "keep_offer", "watchability", "web_pages", "review_flags"}));
  ASSERT_TRUE(result["watchability"].is_object()) << ::testing::PrintToString(log_);
  EXPECT_EQ(result["watchability"]["duration"], 3.0);
  EXPECT_EQ(base::json_parse(read(project_.dir() / "watchability.json")), result["watchability"]);
  EXPECT_NE(std::find_if(log_.begin(), log_.end(), [](const std::string& l) { return l.starts_with("Watchability "); }), log_.end());
  EXPECT_EQ(result["review_flags"], 0);
}

TEST_F(AfterExport, NoWebPagesRemovesAnOldNoteAndAskOffersTheFootage) {
  use_assets(false);
  core::storage::save_settings(Json{{"keep_footage", "ask"}});
  const fs::path video = project_.dir() / "exports" / "v.mp4";
  fs::create_directories(video.parent_path());
  std::ofstream(video.parent_path() / "v - pictures from web pages.txt") << "old";
  const Json result = after_export(project_, script(), video, {}, std::nullopt, log);
  EXPECT_FALSE(fs::exists(video.parent_path() / "v - pictures from web pages.txt"));
  EXPECT_EQ(result["web_pages"], Json::array());
  EXPECT_TRUE(result["keep_offer"].is_object());
  EXPECT_TRUE(result["keep_offer"].contains("clips"));
}

}  // namespace
}  // namespace kestrio::durvex::build
