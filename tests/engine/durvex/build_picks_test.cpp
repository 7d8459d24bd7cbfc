#include "durvex/build_picks.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "base/atomic_file.hpp"
#include "base/json_text.hpp"
#include "core/diag.hpp"
#include "support/env.hpp"
#include "support/temp_dir.hpp"

namespace kestrio::durvex::build {
namespace {

namespace fs = std::filesystem;
using base::Json;
using matcher::Pick;

class PicksFile : public ::testing::Test {
 protected:
  testing::TempDir tmp_;
  testing::ProjectsEnv env_{tmp_.path()};
  core::project::Project project_ = core::project::Project::create(tmp_ / "projects" / "p", "Demo", "durvex");
  fs::path file() const { return project_.dir() / "picks.json"; }
  void write(const std::string& text) { std::ofstream(file(), std::ios::binary) << text; }
};

TEST_F(PicksFile, UnreadableFilesReadAsNoPicks) {
  EXPECT_TRUE(load_picks(project_).empty());
  for (const char* text : {"[]", "{\"beat_id\": \"b1\"}", "7", "[{\"beat_id\": \"b1\"", "[\"\xff\"]"}) {
    write(text);
    EXPECT_TRUE(load_picks(project_).empty()) << text;
  }
  fs::remove(file());
  fs::create_directories(file());
  EXPECT_THROW(load_picks(project_), std::exception);
}

TEST_F(PicksFile, ADamagedRecordIsSkippedAndTheOthersKept) {
  write(R"([{"beat_id": "b1", "pinned": [{"id": "clip-1"}]}, {"text": "no beat id"}, {"beat_id": "b3", "score": "high"},
           {"beat_id": "b4", "score": 2, "extra": true}])");
  const auto picks = load_picks(project_);
  ASSERT_EQ(picks.size(), 2u);
  EXPECT_EQ(picks[0].pinned, (std::vector<Json>{Json{{"id", "clip-1"}}}));
  EXPECT_EQ(picks[1].beat_id, "b4");
  EXPECT_DOUBLE_EQ(picks[1].score, 2.0);
  std::size_t noted = 0;
  for (const Json& e : core::diag::recent())
    if (e.value("where", "") == "load_picks") ++noted;
  EXPECT_EQ(noted, 2u);
}

TEST_F(PicksFile, SavingWritesEveryFieldAndReplacesTheWholeFile) {
  save_picks(project_, {});
  EXPECT_EQ(base::read_file(file()), std::optional<std::string>("[]"));

  write(R"([{"beat_id": "b1", "extra": 1}, {"beat_id": "b2"}])");
  auto picks = load_picks(project_);
  ASSERT_EQ(picks.size(), 2u);
  picks[0].note = "café";
  save_picks(project_, {picks[0]});
  const std::string text = *base::read_file(file());
  EXPECT_EQ(text,
            "[\n {\n  \"beat_id\": \"b1\",\n  \"candidate\": null,\n  \"score\": 0.0,\n  \"low_confidence\": false,\n"
            "  \"queries\": [],\n  \"alternates\": [],\n  \"note\": \"caf\\u00e9\",\n  \"text\": \"\",\n  \"pinned\": [],\n"
            "  \"shots\": [],\n  \"subject_id\": \"\",\n  \"gap\": false,\n  \"mode\": \"\",\n  \"found\": [],\n"
            "  \"direction\": {},\n  \"then\": {}\n }\n]");
  EXPECT_FALSE(fs::exists(project_.dir() / "picks.json.tmp"));
  EXPECT_EQ(load_picks(project_), (std::vector<Pick>{picks[0]}));
}

}  // namespace
}  // namespace kestrio::durvex::build
