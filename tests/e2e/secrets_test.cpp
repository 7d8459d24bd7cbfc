// Keys and the engine's secrets in the built program: a keychain that is locked or missing
// altogether, and nothing the engine writes (stderr, logs, crash outbox) carrying its token or a
// key. Each engine runs on a private D-Bus session of its own.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <signal.h>

#include "base/process.hpp"
#include "platform/keychain.hpp"
#include "support/engine_process.hpp"
#include "support/http_client.hpp"
#include "support/keyring.hpp"
#include "support/temp_dir.hpp"

namespace kestrio::testing {
namespace {

namespace fs = std::filesystem;
using Env = std::map<std::string, std::optional<std::string>>;
using Json = nlohmann::ordered_json;

constexpr const char* kToken = "e2e-secret-token-Zq7Wx";
constexpr const char* kKey = "sk-proj-E2eSecretKeyAbCdEf0123456789XyZ";

class SecretsE2E : public ::testing::Test {
 protected:
  TempDir home_{"kestrio-e2e-secrets"};

  Env env(const KeyringSession* keyring, Env extra = {}) const {
    Env e = {{"HOME", home_.path().string()},
             {"PRAMBLE_DATA", (home_ / "data").string()},
             {"PRAMBLE_PROJECTS", (home_ / "projects").string()},
             {"PRAMBLE_TOKEN", kToken},
             {"PRAMBLE_PORT", std::nullopt},
             {"PRAMBLE_KEEP_ALIVE", "1"},
             {"KESTRIO_CRASH_URL", std::nullopt},
             {"KESTRIO_SUPPORT_URL", std::nullopt}};
    if (keyring) {
      for (const auto& [k, v] : keyring->child_env()) e[k] = v;
    }
    for (auto& [k, v] : extra) e[k] = v;
    return e;
  }
  static RawResponse call(std::uint16_t port, const std::string& method, const std::string& target,
                          std::optional<std::string> body = {}) {
    return request(port, method, target, {{"Authorization", std::string("Bearer ") + kToken}}, std::move(body));
  }
  static std::string error_of(const RawResponse& r) {
    try {
      return Json::parse(r.body).value("error", "");
    } catch (...) {
      return r.body;
    }
  }
  // Every file the engine wrote into its data folder, as one text.
  std::string data_files() const {
    std::string all;
    if (!fs::exists(home_ / "data")) return all;
    for (const auto& f : fs::recursive_directory_iterator(home_ / "data")) {
      if (f.is_regular_file()) all += read_file(f.path()) + "\n";
    }
    return all;
  }
};

TEST_F(SecretsE2E, LockedKeychainIsSaidWithOnePromptPerRequestAndTheKeyStays) {
  KeyringSession keyring;
  EngineProcess engine({}, env(&keyring));
  const auto hs = parse_handshake(engine.read_line());
  ASSERT_TRUE(hs);
  const auto chosen = call(hs->port, "PUT", "/stack/slot", R"({"slot": "llm", "value": {"id": "openai"}})");
  ASSERT_EQ(chosen.status, 200) << chosen.body;
  const auto saved = call(hs->port, "PUT", "/keys",
                          Json{{"provider", "openai"}, {"field", "api_key"}, {"value", kKey}}.dump());
  ASSERT_EQ(saved.status, 200) << saved.body;

  keyring.lock();
  struct Case {
    const char* method;
    const char* target;
    const char* body;
  };
  const Case cases[] = {
      {"GET", "/stack", nullptr},  // reads every key of the profile: one prompt, not one per key
      {"POST", "/keys/forget", R"({"provider": "openai"})"},
      {"PUT", "/keys", R"({"provider": "openai", "field": "api_key", "value": "sk-proj-another-key-0123456789"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    const int prompts_before = keyring.prompts();
    const auto r = call(hs->port, c.method, c.target,
                        c.body ? std::optional<std::string>(c.body) : std::nullopt);
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_EQ(error_of(r), "The system keychain is locked. Unlock it and try again.");
    EXPECT_LE(keyring.prompts() - prompts_before, 1);
  }

  // Nothing was forgotten or moved: no keychain slot is recorded, so the key reads back as soon as
  // the keychain is open again; and the keychain's own words are in the diagnostics log.
  EXPECT_FALSE(fs::exists(home_ / "data" / "keychain_slots.json"));
  const std::string log = read_file(home_ / "data" / "logs" / "errors.jsonl");
  EXPECT_NE(log.find("keychain"), std::string::npos);
  EXPECT_NE(log.find("locked"), std::string::npos);
  EXPECT_FALSE(fs::exists(home_ / "data" / "crash" / "outbox.json")) << "a locked keychain is no crash";
  const auto still = base::run_process({"gdbus", "call", "--address", keyring.bus_address(), "--dest",
                                        "org.freedesktop.secrets", "--object-path", "/org/freedesktop/secrets",
                                        "--method", "org.freedesktop.Secret.Service.SearchItems",
                                        "{'service': 'com.kestrio.app', 'username': 'openai.api_key'}"});
  ASSERT_EQ(still.exit_code, 0) << still.err;
  EXPECT_NE(still.out.find("], [objectpath '/org/freedesktop/secrets/collection/login/"), std::string::npos)
      << "the key is still there, locked: " << still.out;
}

TEST_F(SecretsE2E, WithoutAnyKeychainKeysAskForOneAndTheStackStillAnswers) {
  KeyringSession bare(KeyringSession::Store::none);
  struct Case {
    const char* name;
    Env extra;
  };
  const Case cases[] = {
      {"a session bus without a Secret Service", env(&bare)},
      {"no session bus at all", env(nullptr, {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/kestrio-bus"}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home_ / "data");
    EngineProcess engine({}, c.extra);
    const auto hs = parse_handshake(engine.read_line());
    ASSERT_TRUE(hs);
    const auto chosen = call(hs->port, "PUT", "/stack/slot", R"({"slot": "llm", "value": {"id": "openai"}})");
    ASSERT_EQ(chosen.status, 200) << chosen.body;
    EXPECT_EQ(Json::parse(chosen.body)["profiles"]["Default"]["llm"]["config"]["api_key"], Json({{"masked", ""}}));
    const auto copied = call(hs->port, "POST", "/stack/profiles", R"({"from": "Default", "name": "Second"})");
    EXPECT_EQ(copied.status, 200) << copied.body;
    EXPECT_EQ(call(hs->port, "GET", "/stack").status, 200);

    for (const auto& [method, target, body] :
         {std::tuple{"PUT", "/keys", Json{{"provider", "openai"}, {"field", "api_key"}, {"value", kKey}}},
          std::tuple{"POST", "/keys/forget", Json{{"provider", "openai"}}}}) {
      const auto r = call(hs->port, method, target, body.dump());
      EXPECT_EQ(r.status, 400) << method << " " << target << ": " << r.body;
      EXPECT_EQ(error_of(r), platform::KEYCHAIN_MISSING);
    }
    EXPECT_FALSE(fs::exists(home_ / "data" / "crash" / "outbox.json")) << "no keychain is no crash";
    kill(engine.pid(), SIGTERM);
    engine.wait();
    EXPECT_EQ(engine.err().find(kKey), std::string::npos);
  }
}

TEST_F(SecretsE2E, NothingTheEngineWritesCarriesTheTokenOrAKey) {
  KeyringSession keyring;
  fs::create_directories(home_ / "data" / "media");
  std::ofstream(home_ / "data" / "media" / "clip.mp4") << "not really a video";
  EngineProcess engine({}, env(&keyring));
  const auto hs = parse_handshake(engine.read_line());
  ASSERT_TRUE(hs);
  const std::uint16_t port = hs->port;
  const std::string media = (home_ / "data" / "media").string();

  // A key saved and shown masked; file routes asked with the token in their query, found, missing,
  // refused and with a wrong token; a window crash whose text quotes the key; a save refused by a
  // locked keychain.
  ASSERT_EQ(call(port, "PUT", "/stack/slot", R"({"slot": "llm", "value": {"id": "openai"}})").status, 200);
  ASSERT_EQ(call(port, "PUT", "/keys", Json{{"provider", "openai"}, {"field", "api_key"}, {"value", kKey}}.dump()).status,
            200);
  EXPECT_EQ(call(port, "GET", "/stack").body.find(kKey), std::string::npos);
  const std::string q = std::string("&token=") + kToken;
  EXPECT_EQ(request(port, "GET", "/files?path=" + media + "/clip.mp4" + q).status, 200);
  EXPECT_EQ(request(port, "GET", "/files?path=" + media + "/missing.mp4" + q).status, 404);
  EXPECT_EQ(request(port, "GET", "/files?path=/etc/passwd" + q).status, 403);
  EXPECT_EQ(request(port, "GET", "/files?path=" + media + "/clip.mp4&token=" + kKey).status, 401);
  call(port, "POST", "/diagnostics/crash/ui",
       Json{{"type", "TypeError"}, {"message", std::string("request with ") + kKey + " failed"}}.dump());
  keyring.lock();
  EXPECT_EQ(call(port, "PUT", "/keys", Json{{"provider", "openai"}, {"field", "api_key"}, {"value", kKey}}.dump()).status,
            400);

  kill(engine.pid(), SIGTERM);
  engine.wait();
  const std::string written = engine.err() + "\n" + data_files();
  EXPECT_EQ(written.find(kToken), std::string::npos) << written;
  EXPECT_EQ(written.find(kKey), std::string::npos) << written;
  EXPECT_NE(data_files().find("TypeError"), std::string::npos) << "the window crash was kept";
}

}  // namespace
}  // namespace kestrio::testing
