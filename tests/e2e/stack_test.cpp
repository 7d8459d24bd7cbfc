// The provider stack routes in the built engine: the provider layer tells the stack about slots
// and providers in the real program, and a fresh data folder reads the free starter.
#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "support/engine_process.hpp"
#include "support/http_client.hpp"
#include "support/keyring.hpp"
#include "support/temp_dir.hpp"

namespace kestrio::testing {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

TEST(EngineStack, FreshDataFolderShowsTheFreeStarterAndWritesNothing) {
  TempDir home{"kestrio-e2e"};
  // The starter's key-taking sources show their keys masked, read from a keychain of the test's own.
  KeyringSession keyring;
  auto env = keyring.child_env();
  env.insert({{"HOME", home.path().string()},
              {"PRAMBLE_DATA", (home / "data").string()},
              {"PRAMBLE_PROJECTS", (home / "projects").string()},
              {"PRAMBLE_TOKEN", std::nullopt},
              {"PRAMBLE_PORT", std::nullopt},
              {"PRAMBLE_KEEP_ALIVE", std::nullopt}});
  EngineProcess engine({}, env);
  const auto hs = parse_handshake(engine.read_line());
  ASSERT_TRUE(hs);
  const std::vector<std::pair<std::string, std::string>> auth = {{"Authorization", "Bearer " + hs->token}};

  const auto got = request(hs->port, "GET", "/stack", auth);
  ASSERT_EQ(got.status, 200) << got.body;
  const Json view = Json::parse(got.body);
  EXPECT_EQ(view["active"], "Default");
  EXPECT_EQ(view["profiles"]["Default"]["llm"]["id"], "ollama");
  EXPECT_FALSE(fs::exists(home / "data" / "stacks.json"));

  const auto refused = request(hs->port, "PUT", "/stack/active", auth, R"({"name": "Nope"})");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(Json::parse(refused.body)["error"], "No profile named Nope");
  EXPECT_FALSE(fs::exists(home / "data" / "stacks.json")) << "a refused change writes nothing";

  const auto guides = request(hs->port, "GET", "/keys/guides", auth);
  ASSERT_EQ(guides.status, 200);
  EXPECT_EQ(Json::parse(guides.body)["guides"].size(), 52u);
}

}  // namespace
}  // namespace kestrio::testing
