#include <gtest/gtest.h>

#include <optional>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/http_server.hpp"
#include "base/json_text.hpp"
#include "core/jobs.hpp"
#include "core/keystore.hpp"
#include "core/project.hpp"
#include "core/storage.hpp"
#include "core/uninstall.hpp"
#include "server/dispatch.hpp"
#include "server/routes.hpp"
#include "engine_routes.hpp"
#include "support/env.hpp"
#include "support/http_client.hpp"
#include "support/temp_dir.hpp"

namespace kestrio::server {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;

class StorageRoutes : public EngineRoutes {
 protected:
  void SetUp() override {
    core::uninstall::removed().store(false);
    EngineRoutes::SetUp();
  }
  void TearDown() override {
    EngineRoutes::TearDown();
    core::uninstall::removed().store(false);
  }
  fs::path projects() const { return tmp_ / "projects"; }
  static Json body_dir(const fs::path& dir) { return Json{{"dir", dir.string()}}; }

  testing::ScopedEnv small_{"PRAMBLE_SMALL_MACHINE", "0"};
};

TEST_F(StorageRoutes, SettingsAreSavedAndAnsweredWithTheView) {
  const Json view = ok("PUT", "/storage/settings", R"({"projects_dir": "~/Videos/mine"})");
  const fs::path mine = tmp_ / "home" / "Videos" / "mine";
  EXPECT_EQ(view["settings"]["projects_dir"], mine.string());
  EXPECT_EQ(view["settings"]["project_roots"], Json::array({mine.string()}));
  EXPECT_TRUE(fs::is_directory(mine));
  ok("PUT", "/storage/settings", R"({"projects_dir": "~/Videos/mine"})");
  EXPECT_EQ(core::storage::settings()["project_roots"].size(), 1u) << "appended once";

  const auto bad = call("PUT", "/storage/settings", R"({"speed": "turbo"})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, R"({"error": "speed is gentle, balanced or fast"})");

  // A cap in the change prunes the model cache at once; other changes never do.
  const fs::path model = tmp_ / "data" / "models" / "big.onnx";
  fs::create_directories(model.parent_path());
  std::ofstream(model).close();
  fs::resize_file(model, 2 * core::storage::GB);
  ok("PUT", "/storage/settings", R"({"speed": "fast"})");
  EXPECT_TRUE(fs::exists(model));
  ok("PUT", "/storage/settings", R"({"cache_cap_gb": 1})");
  EXPECT_FALSE(fs::exists(model));
  EXPECT_EQ(call("PUT", "/storage/settings").status, 200) << "no body changes nothing";
}

TEST_F(StorageRoutes, TheViewListsProjectsLargestFirstWithTheirState) {
  core::project::Project::create(projects() / "Small", "Small", "durvex");
  const auto big = core::project::Project::create(projects() / "Big", "Big", "durvex");
  const auto planned = core::project::Project::create(projects() / "Planned", "Planned", "durvex");
  fs::create_directories(big.dir() / "exports");
  std::ofstream(big.dir() / "exports" / "video.mp4") << std::string(20000, 'v');
  fs::create_directories(big.dir() / "cache" / "frames");
  std::ofstream(big.dir() / "cache" / "frames" / "f.jpg") << "frame";
  fs::create_directories(planned.dir() / "exports");
  std::ofstream(planned.dir() / "exports" / "old.mp4") << "old";
  Json d = planned.load();
  d["planned"] = true;
  planned.save(d);
  fs::create_directories(projects() / "Broken");
  std::ofstream(projects() / "Broken" / "project.json") << "{broken";

  const Json view = ok("GET", "/storage");
  std::vector<std::string> keys;
  for (const auto& [k, v] : view.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"disk", "projects_dir", "drives", "projects", "kept", "folders", "remembered",
                                            "cache", "speed", "settings", "indexing"}));
  EXPECT_EQ(view["projects_dir"], projects().string());
  ASSERT_EQ(view["projects"].size(), 3u) << "the damaged project is left out";
  EXPECT_EQ(view["projects"][0]["name"], "Big");
  EXPECT_TRUE(view["projects"][0]["finished"]);
  EXPECT_EQ(view["projects"][0]["spare"], 5);
  EXPECT_FALSE(view["projects"][0]["building"]);
  const Json& p = view["projects"][1]["name"] == "Planned" ? view["projects"][1] : view["projects"][2];
  EXPECT_FALSE(p["finished"]);
  EXPECT_EQ(p["spare"], 0);
  EXPECT_EQ(view["speed"]["speed"], "balanced");
  EXPECT_EQ(view["folders"], Json::array());
  EXPECT_TRUE(view["indexing"].is_null());

  // Free up every finished video: only Big has something spare.
  const Json freed = ok("POST", "/storage/free-up");
  EXPECT_EQ(freed["freed"], 5);
  EXPECT_EQ(freed["videos"], 1);
  EXPECT_TRUE(freed.contains("disk"));
}

TEST_F(StorageRoutes, ArchiveCleanAndRestoreCheckTheFolderAndTheBuild) {
  const auto trip = core::project::Project::create(projects() / "Trip", "Trip", "durvex");
  fs::create_directories(trip.dir() / "media" / "footage");
  std::ofstream(trip.dir() / "media" / "footage" / "clip.mp4") << "12345";

  EXPECT_EQ(call("POST", "/storage/project/archive", "{}").body, R"({"error": "Missing or unknown: 'dir'"})");
  EXPECT_EQ(call("POST", "/storage/project/archive", body_dir(tmp_ / "elsewhere").dump()).body,
            R"({"error": "Projects must live in the Kestrio projects folder."})");
  EXPECT_EQ(call("POST", "/storage/project/clean", body_dir(projects() / "Gone").dump()).body,
            R"({"error": "That project folder no longer exists."})");

  // A build of the project holds off archive, clean and the removal of the app.
  auto build = core::jobs::QUEUE.submit(
      "build", "Build: Trip",
      [](core::jobs::Job& job) -> Json {
        job.cancel().wait_for(std::chrono::seconds(30));
        return nullptr;
      },
      "render", trip.dir().string());
  EXPECT_EQ(call("POST", "/storage/project/archive", body_dir(trip.dir()).dump()).body,
            R"({"error": "Wait for the build to finish before archiving."})");
  EXPECT_EQ(call("POST", "/storage/project/clean", body_dir(trip.dir()).dump()).body,
            R"({"error": "Wait for the build to finish."})");
  EXPECT_EQ(call("POST", "/uninstall", "{}").body,
            R"({"error": "Wait for \"Build: Trip\" to finish (or stop it) before removing Kestrio."})");
  core::jobs::QUEUE.cancel(build->id());
  wait_done(build->id());

  EXPECT_EQ(ok("POST", "/storage/project/archive", body_dir(trip.dir()).dump()).dump(), R"({"freed":5})");
  EXPECT_TRUE(trip.load().contains("archived"));

  // Nothing on the timeline is missing: the restore job only lifts the archived mark.
  const Json job = ok("POST", "/storage/project/restore", body_dir(trip.dir()).dump());
  EXPECT_EQ(job["kind"], "restore");
  EXPECT_EQ(job["title"], "Restore footage: Trip");
  wait_done(job["id"].get<std::string>());
  const auto done = core::jobs::QUEUE.get(job["id"].get<std::string>());
  EXPECT_EQ(done->status(), "done");
  EXPECT_EQ(done->view()["result"].dump(), R"({"restored":0,"failed":[]})");
  EXPECT_FALSE(trip.load().contains("archived"));

  const Json cleaned = ok("POST", "/storage/project/clean", body_dir(trip.dir()).dump());
  EXPECT_EQ(cleaned["freed"], 0);
  EXPECT_TRUE(cleaned.contains("disk"));
}

TEST_F(StorageRoutes, PickFolderAnswersNullWhenNoChooserCanBeShown) {
  EXPECT_EQ(ok("POST", "/storage/pick-folder", R"({"prompt": "Pick \"raw\" clips"})").dump(), R"({"path":null})");
  EXPECT_EQ(ok("POST", "/pick/folder").dump(), R"({"path":null})");
}

TEST_F(StorageRoutes, AfterUninstallOnlyHealthAnswers) {
  std::ofstream((tmp_ / "data" / "storage.json").string()) << "{}";
  const Json plan = ok("GET", "/uninstall");
  EXPECT_EQ(plan["items"][4]["id"], "settings");
  EXPECT_EQ(plan["optional"][0]["label"], "Your projects and exported videos (0)");

  const Json result = ok("POST", "/uninstall", R"({"stay": true})");
  EXPECT_EQ(result["keys"], 0);
  EXPECT_EQ(result["removed"][0]["path"], (tmp_ / "data").string());
  EXPECT_TRUE(core::uninstall::removed().load());
  EXPECT_EQ(call("GET", "/health").status, 200);
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/storage"}, {"GET", "/uninstall"}, {"POST", "/uninstall"}, {"GET", "/jobs"}}) {
    EXPECT_EQ(call(method, path).status, 410) << path;
  }
}

}  // namespace
}  // namespace kestrio::server
