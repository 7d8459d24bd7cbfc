// Removing the app from a running engine: the answer comes back, then the engine ends by itself.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "support/engine_process.hpp"
#include "support/http_client.hpp"
#include "support/temp_dir.hpp"

namespace kestrio::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(EngineUninstall, AnswersThenRefusesAllButHealthThenEndsAndLeavesNoDataFolder) {
  TempDir home{"kestrio-e2e"};
  fs::create_directories(home / "data" / "models");
  std::ofstream((home / "data" / "models" / "m.onnx").string()) << "model";
  EngineProcess engine({}, {{"HOME", home.path().string()},
                            {"PRAMBLE_DATA", (home / "data").string()},
                            {"PRAMBLE_PROJECTS", (home / "projects").string()},
                            {"PRAMBLE_TOKEN", "tok"},
                            {"PRAMBLE_PORT", std::nullopt},
                            {"PRAMBLE_KEEP_ALIVE", "1"}});
  const auto hs = parse_handshake(engine.read_line());
  ASSERT_TRUE(hs);
  const std::vector<std::pair<std::string, std::string>> auth = {{"Authorization", "Bearer tok"}};

  const auto done = request(hs->port, "POST", "/uninstall", auth, "{}");
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_NE(done.body.find("\"keys\": 0"), std::string::npos) << done.body;
  EXPECT_EQ(request(hs->port, "GET", "/health", auth).status, 200);
  EXPECT_EQ(request(hs->port, "GET", "/storage", auth).status, 410);

  EXPECT_EQ(engine.wait(10s), 0);
  EXPECT_FALSE(fs::exists(home / "data"));
}

}  // namespace
}  // namespace kestrio::testing
