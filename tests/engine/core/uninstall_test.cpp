#include "core/uninstall.hpp"

#include "core/keystore.hpp"
#include "core/project.hpp"
#include "core/storage.hpp"
#include "support/env.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

namespace kestrio::core::uninstall {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using testing::ScopedEnv;
using testing::TempDir;

class UninstallRun : public ::testing::Test {
 protected:
  void SetUp() override {
    keystore::use_memory_backend();
    removed().store(false);
  }
  void TearDown() override { removed().store(false); }

  fs::path data() const { return tmp_ / "data"; }
  fs::path projects() const { return tmp_ / "home" / "Videos" / "Kestrio"; }
  fs::path footage() const { return tmp_ / "home" / "Videos" / "Kestrio footage"; }

  TempDir tmp_;
  ScopedEnv home_{"HOME", (tmp_ / "home").string()};
  ScopedEnv data_{"PRAMBLE_DATA", (tmp_ / "data").string()};
  ScopedEnv projects_{"PRAMBLE_PROJECTS", std::nullopt};
};

TEST_F(UninstallRun, PlanListsTheDataPartsAndTheOptionalProjectsAndKeptFootage) {
  tmp_.write("data/models/m.onnx", std::string(100, 'm'));
  tmp_.write("data/fonts/f.ttf", std::string(10, 'f'));
  tmp_.write("data/cache/c", std::string(5, 'c'));
  tmp_.write("data/storage.json", R"({"clip_folders": [{"id": "a", "path": "/media/clips"}]})");
  project::Project::create(projects() / "Trip", "Trip", "durvex");
  tmp_.write("home/Videos/Kestrio/not-ours/project.json", "{}");  // no id: not the app's
  tmp_.write("home/Videos/Kestrio footage/kestrio-footage.json", "{}");
  tmp_.write("home/Videos/Kestrio footage/clips/a.mp4", "1234");
  tmp_.write("home/Videos/Kestrio footage/my-own.mov", "customer's");

  const ordered_json p = plan();
  std::vector<std::string> ids;
  for (const auto& i : p["items"]) ids.push_back(i["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"models", "tools", "browsers", "caches", "settings"})) << "isolated: no old or window";
  EXPECT_EQ(p["items"][0]["size"], 110);
  EXPECT_EQ(p["items"][0]["paths"], ordered_json({(data() / "models").string(), (data() / "fonts").string()}));
  EXPECT_EQ(p["items"][1]["paths"], ordered_json::array());
  EXPECT_EQ(p["items"][4]["size"].get<std::int64_t>(), storage::size_of(data()) - 115);
  EXPECT_EQ(p["total"].get<std::int64_t>(), storage::size_of(data()));
  EXPECT_EQ(p["optional"][0]["label"], "Your projects and exported videos (1)");
  EXPECT_EQ(p["optional"][0]["paths"], ordered_json({(projects() / "Trip").string()}));
  EXPECT_EQ(p["optional"][1]["id"], "kept");
  EXPECT_EQ(p["optional"][1]["size"].get<std::int64_t>(), 2 + 4) << "only the app's parts count";
  EXPECT_EQ(p["optional"][1]["paths"], ordered_json({footage().string()}));
  EXPECT_EQ(p["untouched"], ordered_json({"/media/clips"}));
  EXPECT_EQ(p["platform"], "linux");
}

TEST_F(UninstallRun, OwnershipChecks) {
  const fs::path home = tmp_ / "home";
  fs::create_directories(home / "x" / "Kestrio");
  fs::create_directories(home / "x" / "kestrio");
  fs::create_directories(data());
  fs::create_directory_symlink(home / "x" / "Kestrio", home / "x" / "link-to-app");
  struct Case {
    fs::path root;
    bool ok;
  };
  const std::vector<Case> cases = {
      {home, false},                         // the home folder
      {tmp_.path(), false},                  // above it
      {"/", false},
      {"/Kestrio", false},                   // two components
      {home / "x" / "Kestrio", true},
      {home / "x" / "kestrio", false},       // case differs
      {home / "x" / "link-to-app", true},    // resolves to an app-named folder
      {data(), true},                        // the PRAMBLE_DATA folder, whatever its name
  };
  for (const Case& c : cases) EXPECT_EQ(detail::base_ok(c.root), c.ok) << c.root;

  const fs::path app = home / "x" / "Kestrio";
  EXPECT_TRUE(detail::confined(app, {app}));
  EXPECT_TRUE(detail::confined(app / "a" / "b", {app}));
  EXPECT_FALSE(detail::confined(app / ".." / "Kestrio2", {app}));
  EXPECT_FALSE(detail::confined(home / "x" / "Kestrio2", {app})) << "a name that merely begins like the root";
  EXPECT_FALSE(detail::confined(app / "a" / ".." / ".." / "other", {app}));
  EXPECT_FALSE(detail::confined(home / "x" / "kestrio" / "f", {home / "x" / "kestrio"}));
}

TEST_F(UninstallRun, PlainRunDeletesDataOnlyAndSetsTheFlag) {
  tmp_.write("data/storage.json", "{}");
  tmp_.write("outside/keep.txt", "keep");
  fs::create_symlink(tmp_ / "outside", data() / "link-out");
  project::Project::create(projects() / "Trip", "Trip", "durvex");
  keystore::put("openai", "api_key", "sk-secret");

  const ordered_json r = run();
  ASSERT_EQ(r["removed"].size(), 1u);
  EXPECT_EQ(r["removed"][0]["path"], data().string());
  EXPECT_EQ(r["failed"], ordered_json::array());
  EXPECT_EQ(r["keys"], 0);
  EXPECT_EQ(r["freed"], r["removed"][0]["size"]);
  EXPECT_FALSE(fs::exists(data()));
  EXPECT_TRUE(fs::exists(tmp_ / "outside" / "keep.txt")) << "a link is removed as a link";
  EXPECT_TRUE(fs::exists(projects() / "Trip" / "project.json"));
  EXPECT_EQ(keystore::get("openai", "api_key"), "sk-secret");
  EXPECT_TRUE(removed().load());
}

TEST_F(UninstallRun, WithProjectsOnlyTheAppsFoldersAndPartsGo) {
  project::Project::create(projects() / "Trip", "Trip", "durvex");
  tmp_.write("home/Videos/Kestrio/not-ours/project.json", R"({"name": "no id"})");
  tmp_.write("home/Videos/Kestrio/.kestrio-folder.json", "{}");
  tmp_.write("home/Videos/Kestrio footage/kestrio-footage.json", "{}");
  tmp_.write("home/Videos/Kestrio footage/clips/a.mp4", "1234");
  tmp_.write("home/Videos/Kestrio footage/.kestrio-folder.json", "{}");
  tmp_.write("home/Videos/Kestrio footage/my-own.mov", "customer's");

  const ordered_json r = run(false, true);
  EXPECT_FALSE(fs::exists(projects() / "Trip"));
  EXPECT_TRUE(fs::exists(projects() / "not-ours" / "project.json")) << "a project.json without an id is not ours";
  EXPECT_TRUE(fs::exists(projects())) << "not empty: the customer's folder stays";
  EXPECT_FALSE(fs::exists(footage() / "clips"));
  EXPECT_FALSE(fs::exists(footage() / "kestrio-footage.json"));
  EXPECT_TRUE(fs::exists(footage() / "my-own.mov"));
  fs::remove(footage() / "my-own.mov");
  fs::remove_all(projects() / "not-ours");
  removed().store(false);
  run(false, true);
  EXPECT_FALSE(fs::exists(projects())) << "only a marker was left";
  EXPECT_FALSE(fs::exists(footage()));
}

TEST_F(UninstallRun, AProjectInTheHomeFolderIsRefusedBeforeAnyDataGoes) {
  ScopedEnv env("PRAMBLE_PROJECTS", (tmp_ / "home").string());
  project::Project::create(tmp_ / "home" / "Trip", "Trip", "durvex");
  tmp_.write("data/storage.json", "{}");
  try {
    run(false, true);
    FAIL();
  } catch (const Refused& e) {
    EXPECT_EQ(std::string(e.what()), "Refusing to delete " + (tmp_ / "home" / "Trip").string() +
                                         ": it is outside Kestrio's folders.");
  }
  EXPECT_TRUE(fs::exists(tmp_ / "home" / "Trip"));
  EXPECT_TRUE(fs::exists(data() / "storage.json"));
  EXPECT_FALSE(removed().load());
}

TEST_F(UninstallRun, KeysComeFromProvidersAndTheSlotsFile) {
  tmp_.write("data/keychain_slots.json",
             R"({"a.b.c": 0, "nodot": 1, ".x": 0, "x.": 0, "openai.api_key": 2, "zeta.token": 0})");
  const std::vector<SecretName> names = secret_names({{"openai", "api_key"}, {"claude", "api_key"}});
  EXPECT_EQ(names, (std::vector<SecretName>{{"a", "b.c"}, {"claude", "api_key"}, {"openai", "api_key"}, {"zeta", "token"}}));

  keystore::put("claude", "api_key", "sk-ant");
  const ordered_json r = run(true, false, {{"claude", "api_key"}});
  EXPECT_EQ(r["keys"], 4) << "every listed entry whose delete returned";
  EXPECT_EQ(keystore::get("claude", "api_key"), "");
}

TEST_F(UninstallRun, AFileThatWontGoIsReportedAndTheRunGoesOn) {
  if (::geteuid() == 0) GTEST_SKIP() << "root can delete anything";
  tmp_.write("data/locked/inner.txt", "x");
  tmp_.write("data/locked/other.txt", "x");
  tmp_.write("data/free.txt", "x");
  fs::permissions(data() / "locked", fs::perms::owner_read | fs::perms::owner_exec);
  const ordered_json r = run();
  fs::permissions(data() / "locked", fs::perms::owner_all);
  ASSERT_EQ(r["failed"].size(), 1u);
  EXPECT_EQ(r["failed"][0]["path"], data().string());
  EXPECT_EQ(r["failed"][0]["error"].get<std::string>().rfind((data() / "locked").string() + "/", 0), 0u)
      << r["failed"][0]["error"];
  EXPECT_EQ(r["freed"], 0);
  EXPECT_FALSE(fs::exists(data() / "free.txt"));
  EXPECT_TRUE(removed().load());
}

}  // namespace
}  // namespace kestrio::core::uninstall
