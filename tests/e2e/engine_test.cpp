// Whole-program tests: the built kestrio-engine started as a child, as the desktop program does.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "support/engine_process.hpp"
#include "support/fake_http.hpp"
#include "support/test_ca.hpp"
#include "support/http_client.hpp"
#include "support/temp_dir.hpp"

namespace kestrio::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Env = std::map<std::string, std::optional<std::string>>;

class EngineTest : public ::testing::Test {
 protected:
  TempDir home{"kestrio-e2e"};
  // Every launch keeps its data in the test's folder, never the developer's.
  Env env(Env extra = {}) const {
    Env e = {{"HOME", home.path().string()},
             {"PRAMBLE_DATA", (home / "data").string()},
             {"PRAMBLE_PROJECTS", (home / "projects").string()},
             {"PRAMBLE_TOKEN", std::nullopt},
             {"PRAMBLE_PORT", std::nullopt},
             {"PRAMBLE_KEEP_ALIVE", std::nullopt}};
    for (auto& [k, v] : extra) e[k] = v;
    return e;
  }
};

TEST_F(EngineTest, HandshakeCarriesBoundPortAndTokenAndServesHealth) {
  struct Case {
    const char* name;
    Env extra;
    std::string expect_token;  // empty: a random 43-character token
  };
  const Case cases[] = {
      {"defaults", {}, ""},
      {"port zero", {{"PRAMBLE_PORT", "0"}}, ""},
      {"empty token is random", {{"PRAMBLE_TOKEN", ""}}, ""},
      {"given token used unchanged", {{"PRAMBLE_TOKEN", "my token.1"}}, "my token.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EngineProcess engine({}, env(c.extra));
    const std::string line = engine.read_line();
    const auto hs = parse_handshake(line);
    ASSERT_TRUE(hs) << line;
    if (c.expect_token.empty()) {
      EXPECT_EQ(hs->token.size(), 43u);
      EXPECT_EQ(hs->token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
                std::string::npos);
    } else {
      EXPECT_EQ(hs->token, c.expect_token);
    }
    const std::string& real_token = hs->token;
    auto ok = request(hs->port, "GET", "/health", {{"Authorization", "Bearer " + real_token}});
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(ok.body, R"({"ok": true, "version": "0.2.24"})");
    EXPECT_EQ(request(hs->port, "GET", "/health").status, 401);
  }
}

TEST_F(EngineTest, TwoLaunchesGetDifferentTokensAndAFixedPortIsUsed) {
  EngineProcess a({}, env());
  const auto first = parse_handshake(a.read_line());
  ASSERT_TRUE(first);
  EngineProcess b({"--version"}, env());  // an unknown first argument starts the server too
  const auto second = parse_handshake(b.read_line());
  ASSERT_TRUE(second);
  EXPECT_NE(first->token, second->token);

  // A port that was free a moment ago: the one engine a was given, after a ends.
  const std::uint16_t port = first->port;
  kill(a.pid(), SIGKILL);
  a.wait();
  EngineProcess c({}, env({{"PRAMBLE_PORT", std::to_string(port)}}));
  const auto third = parse_handshake(c.read_line());
  ASSERT_TRUE(third);
  EXPECT_EQ(third->port, port);
}

TEST_F(EngineTest, BadPortFailsBeforeTheHandshake) {
  EngineProcess engine({}, env({{"PRAMBLE_PORT", "eighty"}}));
  EXPECT_EQ(engine.read_line(), "");
  const auto status = engine.wait();
  ASSERT_TRUE(status);
  EXPECT_NE(*status, 0);
  EXPECT_NE(engine.err().find("PRAMBLE_PORT"), std::string::npos);
}

// Starts the engine from a short-lived shell, so the engine outlives its parent, and returns the
// engine's pid.
pid_t start_orphan(const Env& env, const fs::path& out_file) {
  std::vector<std::string> args = {"-c", "\"$0\" >\"$1\" 2>&1 </dev/null & echo $!; sleep 0.3", engine_exe(), out_file.string()};
  EngineProcess shell(args, env, "/bin/sh");
  const std::string line = shell.read_line();
  shell.wait();
  return static_cast<pid_t>(std::stol(line));
}

TEST_F(EngineTest, ParentWatchEndsTheEngineUnlessKeptAlive) {
  const pid_t watched = start_orphan(env(), home / "watched.txt");
  const pid_t kept = start_orphan(env({{"PRAMBLE_KEEP_ALIVE", "1"}}), home / "kept.txt");
  // The watch checks every 2 seconds.
  const auto deadline = std::chrono::steady_clock::now() + 6s;
  while (process_alive(watched) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(process_alive(watched));
  EXPECT_TRUE(process_alive(kept));
  kill(kept, SIGKILL);
}

TEST_F(EngineTest, ClientHangUpLeavesNoTraceOnStderr) {
  EngineProcess engine({}, env());
  const auto hs = parse_handshake(engine.read_line());
  ASSERT_TRUE(hs);
  // A body announced but never sent, then the client goes away.
  {
    RawConnection conn(hs->port);
    conn.send("POST /health HTTP/1.1\r\nAuthorization: Bearer " + hs->token + "\r\nContent-Length: 100\r\n\r\n{\"a\"");
    conn.close();
  }
  // And one that hangs up before reading a large answer.
  {
    RawConnection conn(hs->port);
    conn.send("GET /health HTTP/1.1\r\nAuthorization: Bearer " + hs->token + "\r\n\r\n");
    conn.close();
  }
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(request(hs->port, "GET", "/health", {{"Authorization", "Bearer " + hs->token}}).status, 200);
  EXPECT_EQ(engine.err(), "");
}

class SideCommandTest : public EngineTest {};

TEST_F(SideCommandTest, ModuleUsageErrors) {
  for (const std::vector<std::string>& args : {std::vector<std::string>{"-m"}, {"-m", "pip", "install", "x"}}) {
    EngineProcess engine(args, env());
    EXPECT_EQ(engine.wait(), 64);
    EXPECT_EQ(engine.out(), "");
    EXPECT_EQ(engine.err(), "usage: kestrio-engine -m yt_dlp ARGS\u2026\n");
  }
}

TEST_F(SideCommandTest, ModuleRelaysYtDlpBesideTheExecutableStdoutFirst) {
  // A copy of the engine with a stand-in yt-dlp beside it.
  const fs::path dir = home / "app";
  fs::create_directories(dir);
  fs::copy_file(engine_exe(), dir / "kestrio-engine");
  home.write("app/yt-dlp", "#!/bin/sh\nprintf 'err-%s\\n' \"$2\" >&2\nprintf 'out-%s|%s' \"$1\" \"$2\"\nexit 3\n");
  fs::permissions(dir / "yt-dlp", fs::perms::owner_all);
  EngineProcess engine({"-m", "yt_dlp", "--version", "a b"}, env(), (dir / "kestrio-engine").string());
  EXPECT_EQ(engine.wait(), 3);
  EXPECT_EQ(engine.out(), "out---version|a b");
  EXPECT_EQ(engine.err(), "err-a b\n");

  // "-m" later in the line does not select the forwarder: the server starts.
  EngineProcess server({"--flag", "-m", "yt_dlp"}, env(), (dir / "kestrio-engine").string());
  EXPECT_TRUE(parse_handshake(server.read_line()));
}

TEST_F(SideCommandTest, CheckSourcePageArgumentsAndStage) {
  const std::string usage = "usage: kestrio-engine --check-source-page URL DIR [--download]\n";
  struct Case {
    std::vector<std::string> args;
    int status;
  };
  const Case cases[] = {
      {{"--check-source-page", "https://example.org"}, 64},
      {{"--check-source-page", "https://example.org", "dir", "extra"}, 64},
      {{"--check-source-page", "--download", "https://example.org", (home / "out").string()}, 2},
      {{"--check-source-page", "https://example.org", (home / "out").string(), "--verbose"}, 2},
  };
  for (const auto& c : cases) {
    EngineProcess engine(c.args, env());
    EXPECT_EQ(engine.wait(), c.status);
    if (c.status == 64) {
      EXPECT_EQ(engine.err(), usage);
      EXPECT_EQ(engine.out(), "");
    } else {
      // Pretty JSON, one blank per level, with the stage it stopped at.
      EXPECT_NE(engine.out().find("{\n \"ok\": false,\n \"stage\": \"viewer\""), std::string::npos) << engine.out();
    }
  }
}

TEST_F(EngineTest, CatalogRefreshesAtStartAndThenOnceADayPerFeed) {
  FakeHttp feed(FakeHttp::Scheme::https);
  feed.on("GET", "/catalog.json",
          FakeAnswer::json(200, R"({"schema": 1, "version": "feed-3", "providers": {"openai": {"models": ["m"]}}})"));
  EngineProcess engine({}, env({{"PRAMBLE_CATALOG_URL", feed.url() + "/catalog.json"},
                                {"SSL_CERT_FILE", test_ca().ca_file.string()}}));
  const auto hs = parse_handshake(engine.read_line());
  ASSERT_TRUE(hs);
  for (int i = 0; i < 100 && feed.requests().empty(); ++i) std::this_thread::sleep_for(50ms);
  ASSERT_EQ(feed.requests().size(), 1u);
  // The start-up refresh wrote its record; give it a moment to land before asking again.
  for (int i = 0; i < 100 && !fs::exists(home / "data" / "catalog.json"); ++i) std::this_thread::sleep_for(50ms);
  const auto r = request(hs->port, "POST", "/catalog/refresh", {{"Authorization", "Bearer " + hs->token}}, "{}");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"ok": true, "version": "feed-3", "fresh": false})");
  EXPECT_EQ(feed.requests().size(), 1u);
}

}  // namespace
}  // namespace kestrio::testing
