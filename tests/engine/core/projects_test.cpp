#include "core/projects.hpp"

#include "core/project.hpp"
#include "core/spend.hpp"
#include "support/env.hpp"
#include "support/temp_dir.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <string>
#include <vector>

namespace kestrio::core::projects {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;

class Projects : public ::testing::Test {
 protected:
  // A project folder in the projects root with the given record fields merged in.
  fs::path make(const std::string& folder, const Json& fields) const {
    const auto p = project::Project::create(tmp_ / "projects" / folder, fields.value("name", "Untitled"), "durvex");
    Json d = p.load();
    for (const auto& [k, v] : fields.items()) d[k] = v;
    project::write_json(p.dir() / "project.json", d);
    return p.dir();
  }

  TempDir tmp_;
  ScopedEnv data_{"PRAMBLE_DATA", (tmp_ / "data").string()};
  ScopedEnv projects_{"PRAMBLE_PROJECTS", (tmp_ / "projects").string()};
};

TEST_F(Projects, ShownNamesFallBackToTheScriptTitle) {
  TempDir dir;
  dir.write("script.json", R"({"title": "  From the script  "})");
  struct Case {
    Json record;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {Json{{"name", " Mine "}}, "Mine"},
      {Json{{"name", "Untitled"}}, "From the script"},
      {Json{{"name", "Shop videos"}}, "From the script"},
      {Json{{"name", ""}}, "From the script"},
      {Json{{"name", "Untitled"}, {"renamed", true}}, "Untitled"},
      {Json::object(), "From the script"},
  };
  for (const auto& c : cases) EXPECT_EQ(display_name(c.record, dir.path()), c.shown) << c.record.dump();
  TempDir bare;
  EXPECT_EQ(display_name(Json{{"name", "Untitled"}}, bare.path()), "Untitled");
  bare.write("script.json", "{broken");
  EXPECT_EQ(display_name(Json{{"name", ""}}, bare.path()), "Untitled");
}

TEST_F(Projects, ListHasOneCardPerReadableProjectNewestFirst) {
  const fs::path a = make("A", Json{{"name", "Alpha"}, {"updated", 100}});
  const fs::path b = make("B", Json{{"name", "Beta"}, {"updated", 300}, {"archived", true}});
  make("C", Json{{"name", "Gamma"}});
  Json no_updated = project::Project(tmp_ / "projects" / "C").load();
  no_updated.erase("updated");
  project::write_json(tmp_ / "projects" / "C" / "project.json", no_updated);
  tmp_.write("projects/Broken/project.json", "{not json");
  tmp_.write("projects/B/exports/old.mp4", "x");
  tmp_.write("projects/B/exports/new.mp4", "x");
  tmp_.write("projects/B/exports/notes.txt", "x");
  fs::last_write_time(b / "exports" / "old.mp4", fs::file_time_type::clock::now() - std::chrono::hours(1));

  const auto cards = list_projects();
  ASSERT_EQ(cards.size(), 3u);
  EXPECT_EQ(cards[0].dump(), Json({{"dir", b.string()}, {"name", "Beta"}, {"mode", "durvex"}, {"updated", 300},
                                   {"video", (b / "exports" / "new.mp4").string()}, {"archived", true}})
                                 .dump());
  EXPECT_EQ(cards[1]["dir"], a.string());
  EXPECT_TRUE(cards[1]["video"].is_null());
  EXPECT_EQ(cards[2]["name"], "Gamma");
  EXPECT_TRUE(cards[2]["updated"].is_null());

  // A project without a timeline is left out like a broken one; the others still show.
  tmp_.write("projects/D/project.json", R"({"name": "No timeline"})");
  EXPECT_EQ(list_projects().size(), 3u);
}

TEST_F(Projects, SpendingRowsAreNamedAsTheCustomerSeesThem) {
  const fs::path a = make("A", Json{{"name", "Untitled"}});
  tmp_.write("projects/A/script.json", R"({"title": "Volcanoes"})");
  spend::record("openai", 1.0, {.project = a.string()});
  spend::record("openai", 3.0, {.project = "/trash/Moved away/"});
  spend::record("openai", 0.5, {.project = ""});
  const Json view = spending_view();
  ASSERT_EQ(view["projects"].size(), 3u);
  EXPECT_EQ(view["projects"][0]["name"], "Moved away");
  EXPECT_EQ(view["projects"][1]["name"], "Volcanoes");
  EXPECT_EQ(view["projects"][2]["name"], "");
}

}  // namespace
}  // namespace kestrio::core::projects
