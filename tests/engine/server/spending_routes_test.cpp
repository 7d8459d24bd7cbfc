#include <gtest/gtest.h>

#include <optional>
#include <nlohmann/json.hpp>

#include "base/http_server.hpp"
#include "base/json_text.hpp"
#include "core/projects.hpp"
#include "core/spend.hpp"
#include "server/dispatch.hpp"
#include "server/routes.hpp"
#include "served_engine.hpp"
#include "support/env.hpp"
#include "support/http_client.hpp"
#include "support/temp_dir.hpp"

namespace kestrio::server {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

const std::string kToken = "t0ken";

// The engine's real route table behind a dispatcher, with a private data folder.
class SpendingRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    engine_.emplace(kToken);
  }
  void TearDown() override { engine_.reset(); }
  testing::RawResponse call(const std::string& method, const std::string& path,
                            std::optional<std::string> body = std::nullopt) {
    return testing::request(engine_->port(), method, path, {{"Authorization", "Bearer " + kToken}}, std::move(body));
  }

  TempDir tmp_;
  ScopedEnv data_{"PRAMBLE_DATA", (tmp_ / "data").string()};
  ScopedEnv projects_{"PRAMBLE_PROJECTS", (tmp_ / "projects").string()};
  std::optional<ServedEngine> engine_;
};

TEST_F(SpendingRoutes, SettingsAreSavedAndAnsweredWithTheView) {
  const auto saved = call("PUT", "/spending/settings", R"({"per_video_usd":"12.5","per_month_usd":-5})");
  ASSERT_EQ(saved.status, 200) << saved.body;
  const Json view = base::json_parse(saved.body);
  EXPECT_EQ(view["settings"].dump(), R"({"per_video_usd":12.5,"per_month_usd":0.0})");
  EXPECT_EQ(core::spend::settings().per_video_usd, 12.5);

  const auto bogus = call("PUT", "/spending/settings", R"({"bogus": 1})");
  EXPECT_EQ(bogus.status, 400);
  EXPECT_EQ(bogus.body, R"({"error": "Unknown spending setting: bogus"})");
  EXPECT_EQ(core::spend::settings().per_video_usd, 12.5);

  EXPECT_EQ(call("PUT", "/spending/settings").status, 200) << "an empty body changes nothing";
  EXPECT_EQ(core::spend::settings().per_video_usd, 12.5);
}

TEST_F(SpendingRoutes, TheViewNamesEachProject) {
  core::spend::record("openai", 2.0, {.project = "/gone/Old project"});
  const auto got = call("GET", "/spending");
  ASSERT_EQ(got.status, 200) << got.body;
  const Json view = base::json_parse(got.body);
  EXPECT_EQ(view["projects"].dump(), R"([{"dir":"/gone/Old project","usd":2.0,"name":"Old project"}])");
  EXPECT_EQ(view["providers"].dump(), R"([{"id":"openai","usd":2.0}])");
}

}  // namespace
}  // namespace kestrio::server
