#include <gtest/gtest.h>

#include <optional>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <thread>

#include "base/http_server.hpp"
#include "base/json_text.hpp"
#include "core/jobs.hpp"
#include "core/keep.hpp"
#include "core/keystore.hpp"
#include "core/project.hpp"
#include "core/storage.hpp"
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

class LibraryRoutes : public EngineRoutes {
 protected:
  void TearDown() override {
    EngineRoutes::TearDown();
    core::keep::set_stock_licences({});
  }
};

TEST_F(LibraryRoutes, AddingAFolderStartsTheIndexingJobAndRemovingItAnswersTheView) {
  tmp_.write("clips/a.png", "not a picture");
  const auto refused = call("POST", "/library/folders", Json{{"path", (tmp_ / "clips").string()}}.dump());
  EXPECT_EQ(refused.status, 400);
  EXPECT_NE(refused.body.find("Confirm you have the rights to use the clips in that folder."), std::string::npos);

  const Json job = ok("POST", "/library/folders", Json{{"path", (tmp_ / "clips").string()}, {"rights_ack", true}}.dump());
  EXPECT_EQ(job["kind"], "library_index");
  const Json done = wait_done(job["id"]);
  EXPECT_EQ(done["status"], "done") << done;
  const Json view = ok("GET", "/storage");
  ASSERT_EQ(view["folders"].size(), 1u);
  EXPECT_EQ(view["settings"]["clip_folders"].size(), 1u);
  EXPECT_EQ(view["kept"]["clips"], 0);

  const Json after = ok("POST", "/library/folders/remove", Json{{"id", view["folders"][0]["id"]}}.dump());
  EXPECT_TRUE(after["folders"].empty());
  EXPECT_TRUE(after["settings"]["clip_folders"].empty());
  EXPECT_EQ(call("POST", "/library/folders/remove", "{}").status, 400);
  const Json scan = ok("POST", "/library/scan");
  EXPECT_EQ(scan["kind"], "library_index");
  wait_done(scan["id"]);  // no job may outlive the test's folders
}

TEST_F(LibraryRoutes, KeepOfferAndKeepJob) {
  core::keep::set_stock_licences([] { return std::set<std::string>{"pexels"}; });
  const auto project = core::project::Project::create(tmp_ / "projects" / "trip", "Trip", "durvex");
  const auto file = tmp_.write("projects/trip/media/pexels/wave.mp4", "wave");
  const auto key = project.record({{"source", "pexels"}, {"asset_id", "1"}, {"kind", "video"},
                                   {"url", "https://cdn.example/w.mp4"}, {"page_url", "https://pexels.example/1"},
                                   {"license", "pexels"}},
                                  file.string());
  Json data = project.load();
  data["timeline"]["tracks"]["video"] = Json::array({{{"start", 0}, {"end", 3}, {"asset", key}}});
  project.save(data);
  tmp_.write("data/storage.json", Json{{"footage_dir", (tmp_ / "kept").string()}}.dump());

  const std::string dir = (tmp_ / "projects" / "trip").string();
  const Json offer = ok("GET", "/storage/keep?dir=" + dir);
  EXPECT_EQ(offer["clips"], 1);
  const Json job = ok("POST", "/storage/keep", Json{{"dir", dir}, {"always", true}}.dump());
  EXPECT_EQ(job["title"], "Keep footage: Trip");
  EXPECT_EQ(core::storage::settings()["keep_footage"], "always");
  const Json done = wait_done(job["id"]);
  EXPECT_EQ(done["status"], "done") << done;
  EXPECT_EQ(done["result"]["kept"], 1);
  EXPECT_TRUE(fs::exists(tmp_ / "kept" / "clips" / "pexels" / "wave.mp4"));
}

}  // namespace
}  // namespace kestrio::server
