#include "core/storage.hpp"

#include "support/env.hpp"
#include "support/temp_dir.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <string>
#include <vector>

namespace kestrio::core::storage {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using testing::ScopedEnv;
using testing::TempDir;
using Paths = std::vector<fs::path>;

class Storage : public ::testing::Test {
 protected:
  void write_settings(const std::string& text) const { tmp_.write("data/storage.json", text); }
  void write_json(const ordered_json& doc) const { write_settings(doc.dump()); }
  fs::path movies() const { return tmp_ / "home" / "Movies"; }
  // Makes a project folder (one holding project.json) and returns it.
  fs::path project(const fs::path& dir) const {
    fs::create_directories(dir);
    std::ofstream(dir / "project.json") << "{}";
    return dir;
  }

  TempDir tmp_;
  ScopedEnv home_{"HOME", (tmp_ / "home").string()};
  ScopedEnv data_{"PRAMBLE_DATA", (tmp_ / "data").string()};
  ScopedEnv projects_{"PRAMBLE_PROJECTS", std::nullopt};
};

TEST_F(Storage, DefaultsHoldTheNineSettingsInFileOrder) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : DEFAULTS.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"keep_footage", "footage_dir", "footage_cap_gb", "projects_dir",
                                            "project_roots", "speed", "cache_cap_gb", "kept_locations",
                                            "clip_folders"}));
  EXPECT_EQ(DEFAULTS.dump(),
            R"({"keep_footage":"ask","footage_dir":"","footage_cap_gb":20,"projects_dir":"","project_roots":[],)"
            R"("speed":"balanced","cache_cap_gb":5,"kept_locations":[],"clip_folders":[]})");
  EXPECT_EQ(GB, 1LL << 30);
  EXPECT_EQ(settings(), DEFAULTS) << "no file at all";
}

TEST_F(Storage, UnreadableOrMalformedFilesReadAsDefaults) {
  const std::vector<std::string> files = {
      "",
      "not json",
      R"({"speed": "fast", "keep_footage": "al)",  // cut off in the middle
      R"({"speed": "fast"} trailing)",
      R"(["speed", "fast"])",
      R"("fast")",
      "42",
      "\xEF\xBB\xBF{\"speed\": \"fast\"}",  // byte-order mark
      "{\"speed\": \"f\xFF\"}",             // not UTF-8
  };
  for (const auto& text : files) {
    write_settings(text);
    EXPECT_EQ(settings(), DEFAULTS) << text;
  }
  fs::remove(tmp_ / "data" / "storage.json");
  fs::create_directory(tmp_ / "data" / "storage.json");  // can't be read as a file
  EXPECT_EQ(settings(), DEFAULTS);
}

TEST_F(Storage, StoredValuesOverlayDefaultsInDefaultOrderAndUnknownKeysAreDropped) {
  write_settings(R"({"colour": "red", "clip_folders": [{"id": "a1", "path": "/m"}], "speed": "turbo",
                     "footage_cap_gb": 12.5, "project_roots": ["/p1", "/p2"], "cache_cap_gb": 0})");
  const ordered_json s = settings();
  ordered_json want = DEFAULTS;
  want["speed"] = "turbo";  // well-typed values pass unchecked; their readers decide
  want["footage_cap_gb"] = 12.5;
  want["project_roots"] = {"/p1", "/p2"};
  want["cache_cap_gb"] = 0;
  want["clip_folders"] = ordered_json::parse(R"([{"id": "a1", "path": "/m"}])");
  EXPECT_EQ(s.dump(), want.dump());
}

TEST_F(Storage, ValuesOfTheWrongTypeFallBackToTheirDefault) {
  write_settings(R"({"keep_footage": true, "footage_dir": 7, "footage_cap_gb": "12", "projects_dir": null,
                     "project_roots": "/p", "speed": 5, "cache_cap_gb": [], "kept_locations": {},
                     "clip_folders": ["/m"]})");
  EXPECT_EQ(settings(), DEFAULTS);
  write_settings(R"({"project_roots": ["/p", 3], "kept_locations": [{"id": "x", "path": "/k"}]})");
  const ordered_json s = settings();
  EXPECT_EQ(s["project_roots"], ordered_json::array());
  EXPECT_EQ(s["kept_locations"].size(), 1u);
}

TEST_F(Storage, DefaultFoldersLieInMoviesAndAreNotCreated) {
  EXPECT_EQ(default_projects_dir(), movies() / "Kestrio");
  EXPECT_EQ(default_footage_dir(), movies() / "Kestrio footage");
  EXPECT_FALSE(fs::exists(movies()));
  fs::create_directories(movies() / "pramble");
  EXPECT_EQ(default_projects_dir(), movies() / "pramble");
  EXPECT_EQ(default_footage_dir(), movies() / "Kestrio footage");
}

TEST_F(Storage, ProjectsRootTakesEnvironmentThenSettingThenDefaultAndCreatesIt) {
  EXPECT_EQ(projects_root(), movies() / "Kestrio");
  EXPECT_TRUE(fs::is_directory(movies() / "Kestrio"));

  write_json(ordered_json{{"projects_dir", "~/Chosen/projects"}});
  EXPECT_EQ(projects_root(), tmp_ / "home" / "Chosen" / "projects");
  EXPECT_TRUE(fs::is_directory(tmp_ / "home" / "Chosen" / "projects"));

  {
    ScopedEnv env("PRAMBLE_PROJECTS", "");
    EXPECT_EQ(projects_root(), tmp_ / "home" / "Chosen" / "projects");
  }
  {
    ScopedEnv env("PRAMBLE_PROJECTS", (tmp_ / "env" / "a" / ".." / "b").string());
    EXPECT_EQ(projects_root(), tmp_ / "env" / "a" / ".." / "b") << "taken as given, not resolved";
    EXPECT_TRUE(fs::is_directory(tmp_ / "env" / "b"));
  }
  ScopedEnv env("PRAMBLE_PROJECTS", "~/from-env");
  EXPECT_EQ(projects_root(), tmp_ / "home" / "from-env");
  EXPECT_EQ(project_roots(), Paths{tmp_ / "home" / "from-env"}) << "both read the tilde the same way";
}

TEST_F(Storage, ProjectRootsListCurrentThenEarlierChoicesThenDefaultEachOnce) {
  EXPECT_EQ(project_roots(), Paths{movies() / "Kestrio"}) << "nothing chosen yet";

  write_json(ordered_json{{"projects_dir", (tmp_ / "b").string()},
                              {"project_roots", {(tmp_ / "a").string(), "", (tmp_ / "b").string()}}});
  EXPECT_EQ(project_roots(), (Paths{tmp_ / "b", tmp_ / "a", movies() / "Kestrio"}));

  // The same folder reached through a link, through "~" and with ".." is one root.
  fs::create_directories(tmp_ / "real");
  fs::create_directory_symlink(tmp_ / "real", tmp_ / "link");
  write_json(ordered_json{{"projects_dir", (tmp_ / "link").string()},
                              {"project_roots", {(tmp_ / "real").string(), (tmp_ / "x" / ".." / "real").string(),
                                                 "~/Movies/Kestrio", (tmp_ / "gone").string()}}});
  EXPECT_EQ(project_roots(), (Paths{tmp_ / "real", movies() / "Kestrio", tmp_ / "gone"}))
      << "the default keeps the earlier place of its twin; a missing root stays";
}

TEST_F(Storage, EnvironmentFolderIsTheOnlyRootWhenNotEmpty) {
  write_json(ordered_json{{"projects_dir", (tmp_ / "chosen").string()}});
  fs::create_directories(tmp_ / "real");
  fs::create_directory_symlink(tmp_ / "real", tmp_ / "link");
  {
    ScopedEnv env("PRAMBLE_PROJECTS", "");
    EXPECT_EQ(project_roots(), (Paths{tmp_ / "chosen", movies() / "Kestrio"}));
  }
  ScopedEnv env("PRAMBLE_PROJECTS", (tmp_ / "link").string());
  project(tmp_ / "chosen" / "p");
  EXPECT_EQ(project_roots(), Paths{tmp_ / "real"});
  EXPECT_EQ(all_project_dirs(), Paths{});
}

TEST_F(Storage, AllProjectDirsListsDirectSubfoldersHoldingProjectJson) {
  const fs::path first = tmp_ / "first";
  const fs::path second = tmp_ / "second";
  write_json(ordered_json{{"projects_dir", first.string()},
                              {"project_roots", {(tmp_ / "unplugged").string(), second.string()}}});
  project(first / "one");
  project(first / ".hidden");
  project(first / "group" / "nested");         // two levels down
  tmp_.write("first/project.json", "{}");       // directly in the root
  tmp_.write("first/empty/notes.txt", "x");     // no project.json
  tmp_.write("first/plain-file", "x");
  fs::create_directories(first / "dangling");
  fs::create_symlink(tmp_ / "nowhere.json", first / "dangling" / "project.json");  // any entry counts
  project(second / "two");
  fs::create_directory_symlink(second / "two", second / "alias");  // a linked project is found under its link

  Paths found = all_project_dirs();
  ASSERT_EQ(found.size(), 5u);
  const Paths from_first(found.begin(), found.begin() + 3);
  const Paths from_second(found.begin() + 3, found.end());
  // Within a root the order is the file system's own.
  EXPECT_THAT(from_first, ::testing::UnorderedElementsAre(first / "one", first / ".hidden", first / "dangling"));
  EXPECT_THAT(from_second, ::testing::UnorderedElementsAre(second / "two", second / "alias"));
}

}  // namespace
}  // namespace kestrio::core::storage
