// Crash notes and the engine's stderr tail.
#include "shell/crash.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <thread>

#include "support/temp_dir.hpp"

namespace kestrio::shell::crash {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// The notes folder is set once per process, so every test shares it and empties it first.
class CrashNotes : public ::testing::Test {
 protected:
  static fs::path dir() {
    static TempDir tmp("kestrio-crash-notes");
    static const fs::path folder = init(tmp / "notes");
    return folder;
  }
  void SetUp() override {
    for (const auto& entry : fs::directory_iterator(dir())) fs::remove_all(entry.path());
  }
  static std::vector<fs::path> notes() {
    std::vector<fs::path> out;
    for (const auto& entry : fs::directory_iterator(dir())) out.push_back(entry.path());
    return out;
  }
};

TEST_F(CrashNotes, AnEngineNoteIsOneCompactObjectInNameOrder) {
  StderrTail tail;
  tail.lines = {"first line", "second line"};
  engine_exited("signal: 9 (SIGKILL)", tail);
  const auto files = notes();
  ASSERT_EQ(files.size(), 1u);
  std::smatch m;
  const std::string name = files[0].filename().string();
  ASSERT_TRUE(std::regex_match(name, m, std::regex("engine-([1-9][0-9]*)\\.json")));
  const long long at = std::stoll(m[1]) / 1000;
  EXPECT_EQ(testing::read_file(files[0]),
            "{\"app_version\":\"0.2.24\",\"at\":" + std::to_string(at) +
                ",\"kind\":\"engine_exit\",\"log\":[\"first line\",\"second line\"],\"status\":\"signal: 9 (SIGKILL)\"}");
}

TEST_F(CrashNotes, AShellNoteNamesTheMainThreadAndCutsTheBacktrace) {
  shell_note("empty PRAMBLE_ENGINE_CMD", "shell/app.cpp:1:2");
  std::thread([] { shell_note("", ""); }).join();
  const auto files = notes();
  ASSERT_EQ(files.size(), 2u);
  std::vector<nlohmann::json> docs;
  for (const auto& f : files) docs.push_back(nlohmann::json::parse(testing::read_file(f)));
  std::sort(docs.begin(), docs.end(), [](auto& a, auto& b) { return a["thread"] > b["thread"]; });
  const nlohmann::json& main = docs[0];
  std::vector<std::string> keys;
  for (const auto& [k, v] : main.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"app_version", "at", "backtrace", "kind", "location", "message", "thread"}));
  EXPECT_EQ(main["kind"], "panic");
  EXPECT_EQ(main["message"], "empty PRAMBLE_ENGINE_CMD");
  EXPECT_EQ(main["thread"], "main");
  EXPECT_LE(main["backtrace"].get<std::string>().size(), 8000u * 4);
  EXPECT_EQ(docs[1]["thread"], "");
  EXPECT_EQ(docs[1]["message"], "panic");
}

TEST_F(CrashNotes, AFullFolderTakesNoNewNote) {
  for (int i = 0; i < 19; ++i) fs::create_directory(dir() / ("other-" + std::to_string(i)));
  StderrTail tail;
  engine_exited("exit status: 1", tail);
  EXPECT_EQ(notes().size(), 20u) << "the 20th entry is still written";
  engine_exited("exit status: 2", tail);
  EXPECT_EQ(notes().size(), 20u);
}

// Runs the follower over `bytes` and returns what it echoed.
std::string follow_bytes(const std::string& bytes, StderrTail& tail) {
  int in[2];
  int out[2];
  if (::pipe(in) != 0 || ::pipe2(out, O_NONBLOCK) != 0) throw std::runtime_error("pipe");
  std::thread writer([&] {
    std::size_t done = 0;
    while (done < bytes.size()) done += static_cast<std::size_t>(::write(in[1], bytes.data() + done, bytes.size() - done));
    ::close(in[1]);
  });
  std::string echoed;
  std::thread reader([&] {
    ::fcntl(out[0], F_SETFL, 0);
    char buffer[65536];
    ssize_t n;
    while ((n = ::read(out[0], buffer, sizeof buffer)) > 0) echoed.append(buffer, static_cast<std::size_t>(n));
  });
  ::fcntl(out[1], F_SETFL, 0);
  follow_stream(in[0], tail, out[1]);
  ::close(out[1]);
  writer.join();
  reader.join();
  ::close(out[0]);
  return echoed;
}

TEST(StderrFollower, KeepsTheLast100LinesAndEchoesAll) {
  std::string bytes;
  for (int i = 1; i <= 150; ++i) bytes += "line " + std::to_string(i) + (i % 2 ? "\r\n" : "\n");
  StderrTail tail;
  const std::string echoed = follow_bytes(bytes, tail);
  ASSERT_EQ(tail.lines.size(), 100u);
  EXPECT_EQ(tail.lines.front(), "line 51");
  EXPECT_EQ(tail.lines.back(), "line 150");
  EXPECT_EQ(std::count(echoed.begin(), echoed.end(), '\n'), 150);
  EXPECT_EQ(echoed.find('\r'), std::string::npos);
}

TEST(StderrFollower, KeepsTheFirst400CharactersOfALongLine) {
  const std::string wide = std::string(999, 'a') + "é";
  StderrTail tail;
  const std::string echoed = follow_bytes(wide + "\nlast without a break", tail);
  EXPECT_EQ(echoed, wide + "\nlast without a break\n");
  ASSERT_EQ(tail.lines.size(), 2u);
  EXPECT_EQ(tail.lines[0], std::string(400, 'a'));
  EXPECT_EQ(tail.lines[1], "last without a break");
}

TEST(StderrFollower, BytesThatAreNotUtf8NeverStopTheReading) {
  StderrTail tail;
  const std::string echoed = follow_bytes("bad \xff byte\nafter it\n", tail);
  ASSERT_EQ(tail.lines.size(), 2u);
  EXPECT_EQ(tail.lines[0], "bad \xef\xbf\xbd byte");
  EXPECT_EQ(tail.lines[1], "after it");
  EXPECT_EQ(echoed, "bad \xef\xbf\xbd byte\nafter it\n");
}

}  // namespace
}  // namespace kestrio::shell::crash
