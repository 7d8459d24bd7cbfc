// The installed layout: `cmake --install` into a fresh prefix, then the installed engine started
// with nothing in its environment that points at the checkout (no catalog file, no CA bundle, no
// library path), so it has to find every shipped file relative to itself.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "base/process.hpp"
#include "support/engine_process.hpp"
#include "support/eventually.hpp"
#include "support/http_client.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace kestrio::testing {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// True while the engine has a thread of this name (the kernel keeps 15 characters of it).
bool has_thread(pid_t pid, const std::string& name) {
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    if (std::getline(comm, line) && line == name) return true;
  }
  return false;
}

TEST(Install, TheInstalledEngineFindsItsFilesWithAnEmptyEnvironment) {
  TempDir root{"kestrio-install"};
  const fs::path prefix = root / "prefix";
  const auto installed = base::run_process({KESTRIO_CMAKE, "--install", KESTRIO_BUILD_DIR, "--prefix", prefix.string()});
  ASSERT_EQ(installed.exit_code, 0) << installed.out << installed.err;
  for (const char* file : {"bin/kestrio-engine", "lib/libonnxruntime.so.1", "libexec/kestrio/whisper-cli",
                           "share/kestrio/catalog.json", "share/kestrio/cacert.pem", "share/kestrio/music_library",
                           "share/kestrio/planner/niche_pace.json", "share/kestrio/planner/niche_styles.json"}) {
    EXPECT_TRUE(fs::exists(prefix / file)) << file;
  }

  // Every variable of the test's environment is removed; the engine gets its data folder, a home
  // folder of its own and (from the fixture) a catalog feed on a closed local port.
  std::map<std::string, std::optional<std::string>> env;
  for (char** e = environ; *e; ++e) {
    const std::string kv = *e;
    env[kv.substr(0, kv.find('='))] = std::nullopt;
  }
  env["PRAMBLE_CATALOG_FILE"] = std::nullopt;
  env["PRAMBLE_DATA"] = (root / "data").string();
  env["HOME"] = (root / "home").string();
  EngineProcess engine({}, env, (prefix / "bin" / "kestrio-engine").string());
  const auto hs = parse_handshake(engine.read_line());
  ASSERT_TRUE(hs) << engine.err();
  const std::vector<std::pair<std::string, std::string>> auth = {{"Authorization", "Bearer " + hs->token}};

  const auto health = request(hs->port, "GET", "/health", auth);
  ASSERT_EQ(health.status, 200) << health.body;
  EXPECT_EQ(Json::parse(health.body)["ok"], true);

  // The catalog is the shipped one: it has every provider the engine offers, and the model lists
  // it gives are the ones shown.
  const Json shipped = Json::parse(std::ifstream(prefix / "share" / "kestrio" / "catalog.json"));
  const auto listed = request(hs->port, "GET", "/providers", auth);
  ASSERT_EQ(listed.status, 200) << listed.body;
  std::size_t with_models = 0;
  for (const Json& slot : Json::parse(listed.body)) {
    for (const Json& card : slot["providers"]) {
      const std::string id = card["id"];
      ASSERT_TRUE(shipped["providers"].contains(id)) << id;
      for (const Json& field : card["fields"]) {
        if (field["options_from"] != "models" || !shipped["providers"][id].contains("models")) continue;
        EXPECT_EQ(field["options"], shipped["providers"][id]["models"]) << id;
        ++with_models;
      }
    }
  }
  EXPECT_GT(with_models, 0u);

  // Once the start-up catalog refresh has ended, nothing was filed as a crash.
  ASSERT_TRUE(eventually([&] { return !has_thread(engine.pid(), "catalog-refresh"); }));
  const auto crash = request(hs->port, "GET", "/diagnostics/crash", auth);
  ASSERT_EQ(crash.status, 200) << crash.body;
  EXPECT_EQ(Json::parse(crash.body)["waiting"], 0) << crash.body;
  EXPECT_FALSE(fs::exists(root / "data" / "crash" / "outbox.json"));
  EXPECT_TRUE(process_alive(engine.pid())) << engine.err();
}

}  // namespace
}  // namespace kestrio::testing
