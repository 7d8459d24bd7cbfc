// Starting the engine: the command, the handshake and the exit-status text.
#include "shell/engine_launch.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>

#include "support/temp_dir.hpp"

namespace kestrio::shell {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

std::string failure(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "(no failure)";
}

// The handshake step over a pipe that holds `bytes` and then ends.
std::string handshake_of(const std::string& bytes, EngineInfo* info = nullptr) {
  int ends[2];
  if (::pipe(ends) != 0) throw std::runtime_error("pipe");
  EXPECT_EQ(::write(ends[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::close(ends[1]);
  std::string error;
  try {
    EngineInfo got = read_handshake(ends[0]);
    if (info) *info = got;
  } catch (const std::runtime_error& e) {
    error = e.what();
  }
  ::close(ends[0]);
  return error;
}

TEST(Handshake, AcceptsObjectsInAnyOrderAndPairs) {
  EngineInfo info;
  EXPECT_EQ(handshake_of("{\"token\": \"t\", \"port\": 51234, \"extra\": 1}\n{\"later\": true}\n", &info), "");
  EXPECT_EQ(info.port, 51234);
  EXPECT_EQ(info.token, "t");
  EXPECT_EQ(handshake_of("  [8080, \"abc\"]  ", &info), "");
  EXPECT_EQ(info.port, 8080);
  EXPECT_EQ(info.token, "abc");
  EXPECT_EQ(engine_info_json(info), R"({"port":8080,"token":"abc"})");
}

TEST(Handshake, RefusesWhatIsNotAHandshake) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"{\"port\": 70000, \"token\": \"t\"}\n", "bad engine handshake \"{\\\"port\\\": 70000, \\\"token\\\": \\\"t\\\"}\\n\": "},
      {"starting up...\n{\"port\": 1, \"token\": \"t\"}\n", "bad engine handshake \"starting up...\\n\": "},
      {"{\"port\": 1}\n", "bad engine handshake \"{\\\"port\\\": 1}\\n\": missing field `token`"},
      {"[1]\n", "bad engine handshake \"[1]\\n\": "},
      {"", "bad engine handshake \"\": "},
      {"\xff\xfe\n", "engine handshake failed: "},
  };
  for (const auto& [bytes, start] : cases) {
    const std::string error = handshake_of(bytes);
    EXPECT_TRUE(error.starts_with(start)) << error;
  }
}

TEST(Handshake, ALineLongerThanTheBufferIsReadWhole) {
  const std::string token(20000, 'k');
  EngineInfo info;
  EXPECT_EQ(handshake_of("{\"port\": 1, \"token\": \"" + token + "\"}\n", &info), "");
  EXPECT_EQ(info.token, token);
}

TEST(EngineCommand, TheOverrideIsSplitOnWhiteSpace) {
  const EngineCommand c = engine_command(std::string("  /opt/e/run \t --flag   x  "), "/nowhere", "/dev/engine", "/src");
  EXPECT_EQ(c.argv, (std::vector<std::string>{"/opt/e/run", "--flag", "x"}));
  EXPECT_FALSE(c.cwd.has_value());
  EXPECT_EQ(failure([] { engine_command(std::string("   "), "/nowhere", "/dev/engine", "/src"); }),
            "empty PRAMBLE_ENGINE_CMD");
}

TEST(EngineCommand, ThePackagedEngineComesBeforeTheBuildTreesOwn) {
  TempDir tmp;
  const fs::path exe_dir = tmp / "bin";
  fs::create_directories(exe_dir);
  EngineCommand c = engine_command(std::nullopt, exe_dir, "/build/engine/kestrio-engine", "/src/engine");
  EXPECT_EQ(c.argv, (std::vector<std::string>{"/build/engine/kestrio-engine"}));
  EXPECT_EQ(c.cwd, fs::path("/src/engine"));

  tmp.write("bin/kestrio-engine", "");
  tmp.write("bin/engine/kestrio-engine", "");
  c = engine_command(std::nullopt, exe_dir, "/build/engine/kestrio-engine", "/src/engine");
  EXPECT_EQ(c.argv, (std::vector<std::string>{(exe_dir / "engine" / "kestrio-engine").string()}));
  EXPECT_EQ(c.cwd, exe_dir / "engine");

  tmp.write("Resources/engine/kestrio-engine", "");
  c = engine_command(std::nullopt, exe_dir, "/build/engine/kestrio-engine", "/src/engine");
  EXPECT_EQ(c.cwd, exe_dir / ".." / "Resources" / "engine");
}

TEST(Edition, FollowsTheIdentifiersEnding) {
  EXPECT_EQ(edition_of("com.kestrio.app"), "full");
  EXPECT_EQ(edition_of("com.kestrio.trell"), "trell");
  EXPECT_EQ(edition_of("rell"), "full");
}

TEST(ExitStatus, ReadsAsTheStandardDisplayForm) {
  const auto status_of = [](const std::function<void()>& child) {
    pid_t pid = ::fork();
    if (pid == 0) {
      child();
      ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return exit_status_text(status);
  };
  EXPECT_EQ(status_of([] { ::_exit(3); }), "exit status: 3");
  EXPECT_EQ(status_of([] { ::kill(::getpid(), SIGKILL); }), "signal: 9 (SIGKILL)");
  EXPECT_EQ(status_of([] { ::kill(::getpid(), SIGTERM); }), "signal: 15 (SIGTERM)");
  EXPECT_EQ(exit_status_text(SIGSEGV | 0x80), "signal: 11 (SIGSEGV) (core dumped)");
}

}  // namespace
}  // namespace kestrio::shell
