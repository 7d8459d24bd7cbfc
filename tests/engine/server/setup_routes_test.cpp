// The first-run setup routes over the real registry, with stand-in providers for the service tests.
#include "server/handlers.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/errors.hpp"
#include "core/jobs.hpp"
#include "core/keystore.hpp"
#include "core/stack.hpp"
#include "support/env.hpp"
#include "support/fake_providers.hpp"
#include "support/temp_dir.hpp"

namespace kestrio::server {
namespace {

namespace fs = std::filesystem;
using providers::TestResult;
using testing::fake_provider;
using testing::ScopedEnv;
using testing::TempDir;

class SetupRoutes : public ::testing::Test {
 protected:
  void SetUp() override { core::keystore::use_memory_backend(); }
  void TearDown() override { core::keystore::use_memory_backend(); }

  TempDir data_;
  ScopedEnv data_env_{"PRAMBLE_DATA", data_.path().string()};
  ScopedEnv edition_env_{"KESTRIO_EDITION", std::nullopt};
  ScopedEnv tools_env_{"PRAMBLE_TOOLS_LIST", "off"};
};

TEST_F(SetupRoutes, DoneTakesTheBodysTruthValueAndDefaultsToTrue) {
  EXPECT_EQ(h_setup_done(Json::object(), {})["done"], true);
  EXPECT_EQ(h_setup(Json::object(), {{"test", "0"}})["done"], true);
  EXPECT_EQ(h_setup_done(Json{{"done", 0}}, {})["done"], false);
  EXPECT_EQ(h_setup_done(Json{{"done", false}}, {})["done"], false);
  EXPECT_EQ(h_setup(Json::object(), {{"test", "0"}})["done"], false);
}

TEST_F(SetupRoutes, AStarterOnAFreshInstallStartsTheWizardWithoutServiceTests) {
  try {
    h_setup_starter(Json::object(), {});
    ADD_FAILURE() << "an empty name was taken";
  } catch (const base::ValueError& e) {
    EXPECT_EQ(e.sentence(), "Unknown starter setup: ");
  }
  EXPECT_FALSE(fs::exists(data_ / "stacks.json"));

  const Json c = h_setup_starter(Json{{"name", "free"}}, {});
  EXPECT_EQ(c["done"], false);
  EXPECT_FALSE(c.contains("llm"));
  EXPECT_FALSE(c.contains("voiceover"));
  EXPECT_TRUE(fs::exists(data_ / "stacks.json"));
  EXPECT_EQ(testing::read_file(data_ / "setup.json").find("\"done\": false"), 1u);
  EXPECT_EQ(core::stack::load()["profiles"]["Default"]["llm"]["id"], "ollama");

  // A finished setup is never turned back by applying a plan again.
  h_setup_done(Json::object(), {});
  EXPECT_EQ(h_setup_starter(Json{{"name", "recommended"}}, {})["done"], true);
  EXPECT_EQ(core::stack::load()["profiles"]["Default"]["llm"]["id"], "claude");
}

TEST_F(SetupRoutes, ServiceChecksSayWhyInTheProvidersWords) {
  auto writer = fake_provider("fk_setup_llm", "llm");
  auto voice = fake_provider("fk_setup_voice", "voiceover");
  writer->test = [](const Json&) { return TestResult{true, "Connected."}; };
  voice->test = [](const Json&) -> TestResult { throw base::RuntimeError("The voice service is down."); };

  core::stack::update([](Json& d) { d["profiles"]["Default"]["voiceover"] = nullptr; });
  Json c = h_setup(Json::object(), {});
  EXPECT_EQ(c["voiceover"], (Json{{"ok", false}, {"id", nullptr}, {"message", "Not chosen yet."}}));
  EXPECT_EQ(c["ready"], false);

  core::stack::update([](Json& d) {
    d["profiles"]["Default"]["llm"] = Json{{"id", "fk_setup_llm"}, {"enabled", true}, {"config", Json::object()}};
    d["profiles"]["Default"]["voiceover"] = Json{{"id", "fk_setup_voice"}, {"enabled", true}, {"config", Json::object()}};
  });
  c = h_setup(Json::object(), {{"test", "false"}});
  EXPECT_EQ(c["llm"], (Json{{"ok", true}, {"id", "fk_setup_llm"}, {"message", "Connected."}}));
  EXPECT_EQ(c["voiceover"], (Json{{"ok", false}, {"id", "fk_setup_voice"}, {"message", "The voice service is down."}}));

  ScopedEnv trell("KESTRIO_EDITION", "trell");
  c = h_setup(Json::object(), {{"test", "1"}});
  EXPECT_TRUE(c.contains("llm"));
  EXPECT_FALSE(c.contains("voiceover"));
  EXPECT_EQ(c["edition"], "trell");
}

TEST_F(SetupRoutes, AFreshInstallGetsItsCheckListWithTheServicesTested) {
  // Without a settings file the starter plan's choices stand, keys missing and maybe providers
  // this engine doesn't have yet: each fails its own check, never the whole list.
  ASSERT_FALSE(fs::exists(data_ / "stacks.json"));
  const Json c = h_setup(Json::object(), {});
  ASSERT_TRUE(c["llm"].is_object());
  ASSERT_TRUE(c["voiceover"].is_object());
  EXPECT_EQ(c["voiceover"]["ok"], false);
  EXPECT_EQ(c["ready"], false);
  EXPECT_EQ(c["done"], false);
}

TEST_F(SetupRoutes, OllamaStateAnswersWhenTheAppIsNotRunning) {
  // Nothing listens on this loopback port, so the app counts as not running.
  core::stack::update([](Json& d) {
    d["profiles"]["Default"]["llm"] =
        Json{{"id", "ollama"}, {"enabled", true}, {"config", {{"host", "http://127.0.0.1:9"}, {"model", "tiny"}}}};
  });
  const Json s = h_setup_ollama(Json::object(), {});
  EXPECT_EQ(s["running"], false);
  EXPECT_EQ(s["installed"], false);
  EXPECT_EQ(s["model"], "tiny");
}

}  // namespace
}  // namespace kestrio::server
