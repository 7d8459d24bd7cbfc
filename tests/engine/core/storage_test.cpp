#include "core/storage.hpp"

#include "support/env.hpp"
#include "support/temp_dir.hpp"
#include "base/errors.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <utility>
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
  fs::path videos() const { return tmp_ / "home" / "Videos"; }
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
  ScopedEnv small_{"PRAMBLE_SMALL_MACHINE", "0"};
  ScopedEnv workers_{"PRAMBLE_RENDER_WORKERS", std::nullopt};
  ScopedEnv threads_{"PRAMBLE_FFMPEG_THREADS", std::nullopt};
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

TEST_F(Storage, DefaultFoldersLieInVideosAndAreNotCreated) {
  EXPECT_EQ(default_projects_dir(), videos() / "Kestrio");
  EXPECT_EQ(default_footage_dir(), videos() / "Kestrio footage");
  EXPECT_FALSE(fs::exists(videos()));
  fs::create_directories(videos() / "pramble");
  EXPECT_EQ(default_projects_dir(), videos() / "pramble");
  EXPECT_EQ(default_footage_dir(), videos() / "Kestrio footage");
}

TEST_F(Storage, ProjectsRootTakesEnvironmentThenSettingThenDefaultAndCreatesIt) {
  EXPECT_EQ(projects_root(), videos() / "Kestrio");
  EXPECT_TRUE(fs::is_directory(videos() / "Kestrio"));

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
  EXPECT_EQ(project_roots(), Paths{videos() / "Kestrio"}) << "nothing chosen yet";

  write_json(ordered_json{{"projects_dir", (tmp_ / "b").string()},
                              {"project_roots", {(tmp_ / "a").string(), "", (tmp_ / "b").string()}}});
  EXPECT_EQ(project_roots(), (Paths{tmp_ / "b", tmp_ / "a", videos() / "Kestrio"}));

  // The same folder reached through a link, through "~" and with ".." is one root.
  fs::create_directories(tmp_ / "real");
  fs::create_directory_symlink(tmp_ / "real", tmp_ / "link");
  write_json(ordered_json{{"projects_dir", (tmp_ / "link").string()},
                              {"project_roots", {(tmp_ / "real").string(), (tmp_ / "x" / ".." / "real").string(),
                                                 "~/Videos/Kestrio", (tmp_ / "gone").string()}}});
  EXPECT_EQ(project_roots(), (Paths{tmp_ / "real", videos() / "Kestrio", tmp_ / "gone"}))
      << "the default keeps the earlier place of its twin; a missing root stays";
}

TEST_F(Storage, EnvironmentFolderIsTheOnlyRootWhenNotEmpty) {
  write_json(ordered_json{{"projects_dir", (tmp_ / "chosen").string()}});
  fs::create_directories(tmp_ / "real");
  fs::create_directory_symlink(tmp_ / "real", tmp_ / "link");
  {
    ScopedEnv env("PRAMBLE_PROJECTS", "");
    EXPECT_EQ(project_roots(), (Paths{tmp_ / "chosen", videos() / "Kestrio"}));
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

TEST_F(Storage, SmallMachineDefaultsToGentleUntilASpeedIsStored) {
  ScopedEnv small("PRAMBLE_SMALL_MACHINE", "1");
  EXPECT_EQ(default_speed(), "gentle");
  EXPECT_EQ(settings()["speed"], "gentle");
  // The first save stores the speed in force; from then on it wins over the machine's verdict.
  save_settings(ordered_json::object());
  ScopedEnv large("PRAMBLE_SMALL_MACHINE", "0");
  EXPECT_EQ(settings()["speed"], "gentle");
  write_settings(R"({"speed": "fast"})");
  EXPECT_EQ(settings()["speed"], "fast");
}

TEST_F(Storage, SaveSettingsRefusesBadChangesAndLeavesTheFileAlone) {
  write_settings(R"({"speed": "fast"})");
  const std::vector<std::pair<ordered_json, std::string>> cases = {
      {{{"speed", "turbo"}}, "speed is gentle, balanced or fast"},
      {{{"bogus", 1}}, "Unknown storage setting: bogus"},
      {{{"keep_footage", "sometimes"}}, "keep_footage is ask, always or never"},
      {{{"keep_footage", true}}, "keep_footage is ask, always or never"},
      {{{"footage_cap_gb", "lots"}}, "footage_cap_gb is a number of GB"},
      {{{"cache_cap_gb", nullptr}}, "cache_cap_gb is a number of GB"},
      {{{"cache_cap_gb", "inf"}}, "cache_cap_gb is a number of GB"},
      {{{"speed", "gentle"}, {"nope", 2}}, "Unknown storage setting: nope"},  // checked in order, nothing written
  };
  for (const auto& [changes, message] : cases) {
    try {
      save_settings(changes);
      ADD_FAILURE() << changes.dump();
    } catch (const base::ValueError& e) {
      EXPECT_EQ(std::string(e.what()), message);
    }
    EXPECT_EQ(testing::read_file(tmp_ / "data" / "storage.json"), R"({"speed": "fast"})");
  }
}

TEST_F(Storage, SaveSettingsNormalisesCapsAndFoldersAndWritesTheWholeRecord) {
  const std::vector<std::pair<ordered_json, double>> caps = {{0, 1.0}, {-3, 1.0}, {0.5, 1.0}, {"12", 12.0}, {7.5, 7.5}};
  for (const auto& [given, stored] : caps) {
    const ordered_json s = save_settings({{"cache_cap_gb", given}});
    EXPECT_TRUE(s["cache_cap_gb"].is_number_float()) << given.dump();
    EXPECT_EQ(s["cache_cap_gb"].get<double>(), stored) << given.dump();
  }

  const ordered_json s = save_settings({{"projects_dir", "~/Videos/mine"}});
  const fs::path mine = tmp_ / "home" / "Videos" / "mine";
  EXPECT_EQ(s["projects_dir"], mine.string());
  EXPECT_TRUE(fs::is_directory(mine));
  save_settings({{"projects_dir", (tmp_ / "home" / "Videos" / "x" / ".." / "mine").string()}});
  save_settings({{"projects_dir", ""}});
  const ordered_json after = settings();
  EXPECT_EQ(after["projects_dir"], "");
  EXPECT_EQ(after["project_roots"], ordered_json::array({mine.string()})) << "added once";

  // The file: all nine keys in order, one blank of indent, ASCII only, via storage.tmp.
  save_settings({{"footage_dir", (tmp_ / "café").string()}});
  const std::string text = testing::read_file(tmp_ / "data" / "storage.json");
  EXPECT_EQ(text.rfind("{\n \"keep_footage\": \"ask\",\n \"footage_dir\": ", 0), 0u) << text;
  EXPECT_NE(text.find("caf\\u00e9"), std::string::npos);
  EXPECT_FALSE(fs::exists(tmp_ / "data" / "storage.tmp"));
  EXPECT_TRUE(fs::is_directory(tmp_ / "café"));
}

TEST_F(Storage, SpeedProfileTable) {
  struct Row {
    int cpus;
    const char* speed;
    int workers, threads, nice;
  };
  const std::vector<Row> rows = {
      {2, "gentle", 1, 2, 15},  {2, "balanced", 1, 2, 10}, {2, "fast", 1, 0, 0},
      {0, "gentle", 1, 2, 15},  {0, "balanced", 1, 2, 10}, {0, "fast", 2, 0, 0},  // unknown: 4
      {10, "balanced", 2, 5, 10}, {12, "gentle", 1, 3, 15}, {12, "balanced", 3, 6, 10},
      {16, "gentle", 1, 4, 15}, {16, "balanced", 3, 8, 10}, {16, "fast", 4, 0, 0},
      {16, "turbo", 3, 8, 10},  // a hand-written speed gets the balanced numbers
  };
  for (const Row& r : rows) {
    write_json({{"speed", r.speed}});
    const SpeedProfile p = speed_profile_for(r.cpus);
    EXPECT_EQ(p.speed, r.speed);
    EXPECT_EQ(p.workers, r.workers) << r.cpus << " " << r.speed;
    EXPECT_EQ(p.threads, r.threads) << r.cpus << " " << r.speed;
    EXPECT_EQ(p.nice, r.nice) << r.cpus << " " << r.speed;
  }
  EXPECT_EQ(to_json(speed_profile_for(16)).dump(), R"({"speed":"turbo","workers":3,"threads":8,"nice":10})");
}

TEST_F(Storage, SpeedProfileOverridesTakeDigitsOnly) {
  write_json({{"speed", "balanced"}});
  const std::vector<std::pair<std::string, int>> workers = {{"6", 6}, {"0", 3}, {"-2", 3}, {" 6", 3}, {"", 3}, {"x", 3}};
  for (const auto& [value, want] : workers) {
    ScopedEnv env("PRAMBLE_RENDER_WORKERS", value);
    EXPECT_EQ(speed_profile_for(16).workers, want) << "'" << value << "'";
  }
  write_json({{"speed", "gentle"}});
  ScopedEnv zero("PRAMBLE_FFMPEG_THREADS", "0");
  EXPECT_EQ(speed_profile_for(16).threads, 0);
  ScopedEnv plus("PRAMBLE_FFMPEG_THREADS", "+3");
  EXPECT_EQ(speed_profile_for(16).threads, 4);
}

}  // namespace
}  // namespace kestrio::core::storage
