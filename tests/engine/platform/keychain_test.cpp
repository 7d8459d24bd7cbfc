#include "platform/keychain.hpp"

#include "base/process.hpp"
#include "support/keyring.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace kestrio::platform {
namespace {

using testing::KeyringSession;
using testing::shared_keyring;

// secret-tool, the desktop's own client, run against `session`: what another program sees.
base::ProcessResult secret_tool(const KeyringSession& session, std::vector<std::string> args,
                                std::optional<std::string> input = std::nullopt) {
  args.insert(args.begin(), "secret-tool");
  base::ProcessOptions opts;
  for (const auto& [k, v] : session.child_env()) opts.env[k] = v;
  opts.stdin_data = std::move(input);
  opts.timeout = std::chrono::seconds(20);
  return base::run_process(args, opts);
}

class Keychain : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { shared_keyring(); }
  KeyringSession& session_ = shared_keyring();
};

TEST_F(Keychain, StoresReplacesReadsAndDeletesEntries) {
  ASSERT_TRUE(has_keychain());
  const std::string svc = "com.kestrio.test-roundtrip";
  EXPECT_EQ(keychain_get(svc, "openai.api_key"), std::nullopt);

  keychain_set(svc, "openai.api_key", "sk-first");
  keychain_set(svc, "openai.api_key", "sk-second é ✓");  // replaces, UTF-8 kept whole
  keychain_set(svc, "openai.api_key~1", "sk-alternate");
  keychain_set("com.kestrio.other", "openai.api_key", "other service");
  EXPECT_EQ(keychain_get(svc, "openai.api_key"), "sk-second é ✓");
  EXPECT_EQ(keychain_get(svc, "openai.api_key~1"), "sk-alternate");
  EXPECT_EQ(keychain_get("com.kestrio.other", "openai.api_key"), "other service");

  // An empty value is an entry of its own, read back empty.
  keychain_set(svc, "empty.api_key", "");
  EXPECT_EQ(keychain_get(svc, "empty.api_key"), std::optional<std::string>(""));

  keychain_delete(svc, "openai.api_key");
  EXPECT_EQ(keychain_get(svc, "openai.api_key"), std::nullopt);
  EXPECT_EQ(keychain_get(svc, "openai.api_key~1"), "sk-alternate") << "only the named account goes";
  EXPECT_EQ(keychain_get("com.kestrio.other", "openai.api_key"), "other service");
}

TEST_F(Keychain, DeletingAMissingEntrySaysNotFound) {
  try {
    keychain_delete("com.kestrio.test-missing", "nobody.api_key");
    FAIL() << "expected KeychainError";
  } catch (const KeychainError& e) {
    EXPECT_TRUE(e.not_found());
    EXPECT_NE(std::string(e.what()).find("not found"), std::string::npos) << e.what();
  }
}

TEST_F(Keychain, SharesItsLayoutWithOtherClientsAndTheEarlierBuild) {
  // What this module writes, the desktop's client finds by service and username ...
  keychain_set("com.kestrio.app", "pexels.api_key", "px-visible");
  auto r = secret_tool(session_, {"lookup", "service", "com.kestrio.app", "username", "pexels.api_key"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "px-visible");

  // ... and an entry another keyring client wrote (with an extra attribute and its own schema
  // name) is read here.
  r = secret_tool(session_,
                  {"store", "--label=Password for 'gemini.api_key' on 'ai.pramble.app'", "service", "ai.pramble.app",
                   "username", "gemini.api_key", "application", "another keyring client"},
                  "AIza-legacy");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(keychain_get("ai.pramble.app", "gemini.api_key"), "AIza-legacy");
  keychain_delete("ai.pramble.app", "gemini.api_key");
  r = secret_tool(session_, {"lookup", "service", "ai.pramble.app", "username", "gemini.api_key"});
  EXPECT_NE(r.exit_code, 0) << "deleted for every client";
}

TEST(KeyringSessionFixture, LeavesNoDaemonAndNoVariableBehind) {
  const char* before = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  const std::optional<std::string> previous = before ? std::optional<std::string>(before) : std::nullopt;
  pid_t bus = -1, keyring = -1;
  {
    KeyringSession session;
    bus = session.bus_pid();
    keyring = session.keyring_pid();
    EXPECT_EQ(std::getenv("DBUS_SESSION_BUS_ADDRESS"), session.bus_address());
    auto r = secret_tool(session, {"store", "--label=x", "service", "s", "username", "u"}, "v");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    r = secret_tool(session, {"lookup", "service", "s", "username", "u"});
    EXPECT_EQ(r.out, "v");
  }
  ASSERT_GT(bus, 0);
  ASSERT_GT(keyring, 0);
  EXPECT_EQ(kill(bus, 0), -1);
  EXPECT_EQ(errno, ESRCH);
  EXPECT_EQ(kill(keyring, 0), -1);
  EXPECT_EQ(errno, ESRCH);
  const char* after = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  EXPECT_EQ(after ? std::optional<std::string>(after) : std::nullopt, previous);
}

}  // namespace
}  // namespace kestrio::platform
