#include "base/process.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include "base/threads.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

namespace kestrio::base {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kestrio::testing::TempDir;
using Clock = std::chrono::steady_clock;

const std::string kTool = KESTRIO_FAKE_TOOL;

ProcessResult run_tool(std::vector<std::string> actions, const ProcessOptions& options = {}) {
  actions.insert(actions.begin(), kTool);
  return run_process(actions, options);
}

// The bytes the fake tool writes for out-bytes=N.
std::string tool_bytes(std::size_t count) {
  std::string bytes(count, '\0');
  for (std::size_t i = 0; i < count; ++i) bytes[i] = static_cast<char>(i % 251);
  return bytes;
}

int open_fd_count() {
  int count = 0;
  DIR* dir = opendir("/proc/self/fd");
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(dir);
  return count;
}

// Gone, or a zombie waiting for whichever process adopted it: either way it runs no more.
bool has_ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

bool ends_within(pid_t pid, std::chrono::milliseconds limit) {
  auto until = Clock::now() + limit;
  while (!has_ended(pid)) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

pid_t grandchild_of(const std::string& out) {
  auto at = out.find("grandchild=");
  if (at == std::string::npos) return 0;
  return static_cast<pid_t>(std::stol(out.substr(at + 11)));
}

bool has_unreaped_child() {
  int status = 0;
  return !(waitpid(-1, &status, WNOHANG) < 0 && errno == ECHILD);
}

TEST(Process, ExitCodeOrMinusTheSignal) {
  struct Case {
    std::vector<std::string> actions;
    int exit_code;
  };
  for (const auto& c : std::vector<Case>{{{"out=x"}, 0},
                                         {{"exit=3"}, 3},
                                         {{"exit=255"}, 255},
                                         {{"signal=9"}, -SIGKILL},
                                         {{"signal=15"}, -SIGTERM}}) {
    auto result = run_tool(c.actions);
    EXPECT_EQ(result.exit_code, c.exit_code) << c.actions.front();
    EXPECT_FALSE(result.timed_out);
  }
}

TEST(Process, BigOutputOnBothStreamsAndBigInputDoNotDeadlock) {
  // stderr first: a runner that read stdout to its end before touching stderr would hang here.
  const std::size_t size = 6 * 1024 * 1024;
  auto result = run_tool({"err-bytes=" + std::to_string(size), "out-bytes=" + std::to_string(size),
                          "err-bytes=" + std::to_string(size)});
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_TRUE(result.out == tool_bytes(size));
  EXPECT_TRUE(result.err == tool_bytes(size) + tool_bytes(size));

  // The child echoes while it is still being fed: stdin must be written alongside the reading.
  ProcessOptions options;
  options.stdin_data = tool_bytes(5 * 1024 * 1024);
  auto echoed = run_tool({"echo-stdin"}, options);
  EXPECT_TRUE(echoed.out == *options.stdin_data);
}

TEST(Process, StdoutBytesAreHandedOverAndCanEndTheRun) {
  const std::size_t size = 3 * 1024 * 1024;
  std::string got;
  ProcessOptions options;
  options.on_stdout_bytes = [&](std::string_view bytes) { got.append(bytes); };
  auto result = run_tool({"out-bytes=" + std::to_string(size)}, options);
  EXPECT_TRUE(got == tool_bytes(size));
  EXPECT_TRUE(result.out.empty());

  // A consumer that has enough stops the child; the exception reaches the caller.
  struct Enough {};
  options.on_stdout_bytes = [](std::string_view) { throw Enough{}; };
  EXPECT_THROW(run_tool({"out-bytes=" + std::to_string(size), "sleep=30000"}, options), Enough);
}

TEST(Process, StdinIsTheGivenBytesOrEmpty) {
  ProcessOptions options;
  EXPECT_EQ(run_tool({"echo-stdin"}, options).out, "");
  options.stdin_data = "";
  EXPECT_EQ(run_tool({"echo-stdin"}, options).out, "");
  options.stdin_data = std::string("two\nlines\0with a NUL", 20);
  EXPECT_EQ(run_tool({"echo-stdin"}, options).out, *options.stdin_data);
}

TEST(Process, StdinFeedStreamsPiecesAndCanEndTheRun) {
  // Pieces are asked for one at a time, only once the child has taken the previous one.
  const std::size_t piece = 300 * 1024;
  int asked = 0;
  ProcessOptions options;
  options.stdin_feed = [&](std::string& next) {
    if (asked == 8) return false;
    next = tool_bytes(piece * static_cast<std::size_t>(asked + 1)).substr(piece * static_cast<std::size_t>(asked));
    ++asked;
    return true;
  };
  auto echoed = run_tool({"echo-stdin"}, options);
  EXPECT_EQ(asked, 8);
  EXPECT_TRUE(echoed.out == tool_bytes(8 * piece));

  // A feed that gives up mid-stream stops the child; its exception reaches the caller.
  struct Stop {};
  options.stdin_feed = [&](std::string& next) {
    if (asked++ > 10) throw Stop{};
    next.assign(piece, 'x');
    return true;
  };
  EXPECT_THROW(run_tool({"echo-stdin"}, options), Stop);
}

TEST(Process, ChildThatLeavesItsStdinUnreadDoesNotHurtTheEngine) {
  // Writing to a pipe nobody reads raises SIGPIPE, which would end the whole engine.
  ProcessOptions options;
  options.stdin_data = tool_bytes(8 * 1024 * 1024);
  auto result = run_tool({"out=bye", "exit=0"}, options);
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.out, "bye");
}

TEST(Process, CapturedOutputKeepsTheLastBytesBeyondTheCap) {
  ProcessOptions options;
  options.max_output_bytes = 1000;
  const std::size_t size = 3 * 1024 * 1024 + 17;
  std::size_t lines = 0;
  options.on_stderr_line = [&](const std::string&) { ++lines; };
  auto result = run_tool({"out-bytes=" + std::to_string(size), "progress=5000"}, options);
  EXPECT_TRUE(result.out == tool_bytes(size).substr(size - 1000));
  EXPECT_EQ(result.err.size(), 1000u);
  EXPECT_EQ(result.err.back(), '\n');
  EXPECT_EQ(lines, 5000u);  // the callback still sees every line
}

TEST(Process, LineCallbacksSplitOnNewlineAndCarriageReturn) {
  std::vector<std::string> out_lines;
  std::vector<std::string> err_lines;
  ProcessOptions options;
  options.on_stdout_line = [&](const std::string& line) { out_lines.push_back(line); };
  options.on_stderr_line = [&](const std::string& line) { err_lines.push_back(line); };
  auto result = run_tool(
      {"out=one\\r\\ntwo\\n\\nthr", "sleep=20", "out=ee\\nlast without break", "progress=3"}, options);
  EXPECT_EQ(out_lines, (std::vector<std::string>{"one", "two", "three", "last without break"}));
  EXPECT_EQ(err_lines, (std::vector<std::string>{"progress 1/3", "progress 2/3", "progress 3/3"}));
  EXPECT_EQ(result.out, "one\r\ntwo\n\nthree\nlast without break");
}

TEST(Process, FailingLineCallbackStopsTheChildAndPassesTheErrorOn) {
  ProcessOptions options;
  options.on_stdout_line = [](const std::string&) { throw std::runtime_error("parser failed"); };
  auto started = Clock::now();
  EXPECT_THROW(run_tool({"out=line\\n", "sleep=30000"}, options), std::runtime_error);
  EXPECT_LT(Clock::now() - started, 20s);
  EXPECT_FALSE(has_unreaped_child());
}

TEST(Process, TimeOutKillsTheWholeGroupIncludingAGrandchild) {
  ProcessOptions options;
  options.timeout = 300ms;
  options.kill_grace = 200ms;
  // Both ignore SIGTERM, so only the SIGKILL after the grace ends them.
  auto result = run_tool({"ignore-term", "grandchild", "sleep=30000"}, options);
  EXPECT_TRUE(result.timed_out);
  EXPECT_EQ(result.exit_code, -SIGKILL);
  pid_t grandchild = grandchild_of(result.out);
  ASSERT_GT(grandchild, 0) << result.out;
  EXPECT_TRUE(ends_within(grandchild, 5s));

  options.timeout = 200ms;
  auto polite = run_tool({"sleep=30000"}, options);
  EXPECT_TRUE(polite.timed_out);
  EXPECT_EQ(polite.exit_code, -SIGTERM);
}

TEST(Process, NothingTheChildStartedOutlivesIt) {
  // The grandchild also holds the output pipes, which would otherwise keep the run waiting.
  auto started = Clock::now();
  auto result = run_tool({"grandchild", "out=done"});
  EXPECT_LT(Clock::now() - started, 20s);
  EXPECT_EQ(result.exit_code, 0);
  pid_t grandchild = grandchild_of(result.out);
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(ends_within(grandchild, 5s));
}

TEST(Process, CancelStopsASilentChildPromptly) {
  ProcessOptions options;
  auto canceller = start_thread("canceller", [token = options.cancel]() mutable {
    std::this_thread::sleep_for(100ms);
    token.cancel();
  });
  auto started = Clock::now();
  EXPECT_THROW(run_tool({"grandchild", "sleep=30000"}, options), Cancelled);
  EXPECT_LT(Clock::now() - started, 20s);
  canceller.join();
  EXPECT_FALSE(has_unreaped_child());

  // Already cancelled: nothing is started.
  TempDir dir;
  EXPECT_THROW(run_tool({"args-to=" + (dir / "ran").string()}, options), Cancelled);
  EXPECT_FALSE(fs::exists(dir / "ran"));
}

TEST(Process, LeavesNoZombieAndNoDescriptorBehind) {
  TempDir dir;
  fs::path not_executable = dir.write("plain.txt", "x");
  const int before = open_fd_count();
  for (int i = 0; i < 20; ++i) {
    run_tool({"out=x"});
    ProcessOptions with_input;
    with_input.stdin_data = "abc";
    run_tool({"echo-stdin"}, with_input);
    ProcessOptions quick;
    quick.timeout = 10ms;
    quick.kill_grace = 50ms;
    run_tool({"sleep=10000"}, quick);
    EXPECT_THROW(run_process({not_executable.string()}), ProcessStartError);
    ProcessOptions bad_folder;
    bad_folder.cwd = dir / "missing";
    EXPECT_THROW(run_tool({"out=x"}, bad_folder), ProcessStartError);
  }
  EXPECT_EQ(open_fd_count(), before);
  EXPECT_FALSE(has_unreaped_child());
}

TEST(Process, ChildGetsOnlyTheThreeStandardDescriptors) {
  // A descriptor opened without close-on-exec (as a library might) still stays out of the child.
  int stray = open("/dev/null", O_RDONLY);
  ASSERT_GE(stray, 0);
  auto result = run_tool({"fds"});
  close(stray);
  EXPECT_EQ(result.out, "0 1 2\n");
}

TEST(Process, ProgramThatCannotStartNamesTheProgram) {
  TempDir dir;
  fs::path not_executable = dir.write("plain.txt", "x");
  struct Case {
    std::vector<std::string> argv;
    std::optional<fs::path> cwd;
    int error_number;
    std::string named;
  };
  for (const auto& c : std::vector<Case>{
           {{"kestrio-no-such-program", "-v"}, std::nullopt, ENOENT, "'kestrio-no-such-program'"},
           {{(dir / "no-such-file").string()}, std::nullopt, ENOENT, "no-such-file'"},
           {{not_executable.string()}, std::nullopt, EACCES, "plain.txt'"},
           {{kTool}, dir / "missing", ENOENT, "missing'"},
       }) {
    ProcessOptions options;
    options.cwd = c.cwd;
    try {
      run_process(c.argv, options);
      ADD_FAILURE() << c.argv.front() << " started";
    } catch (const ProcessStartError& e) {
      EXPECT_EQ(e.program(), c.argv.front());
      EXPECT_EQ(e.error_number(), c.error_number) << e.sentence();
      EXPECT_NE(e.sentence().find(c.named), std::string::npos) << e.sentence();
      EXPECT_EQ(e.sentence().back(), '.');
    }
  }
}

TEST(Process, RefusesWhatCannotReachTheChildWhole) {
  EXPECT_THROW(run_process({}), RuntimeError);
  EXPECT_THROW(run_tool({std::string("out=a\0b", 7)}), ValueError);
  ProcessOptions bad_name;
  bad_name.env["A=B"] = "x";
  EXPECT_THROW(run_tool({"out=x"}, bad_name), ValueError);
}

TEST(Process, EnvironmentFolderAndPriority) {
  TempDir dir;
  setenv("KESTRIO_TEST_REMOVED", "still here", 1);
  setenv("KESTRIO_TEST_KEPT", "kept", 1);
  ProcessOptions options;
  options.env["KESTRIO_TEST_ADDED"] = "added value";
  options.env["KESTRIO_TEST_REMOVED"] = std::nullopt;
  options.cwd = dir.path();
  options.nice = 5;
  auto result =
      run_tool({"env=KESTRIO_TEST_ADDED", "env=KESTRIO_TEST_REMOVED", "env=KESTRIO_TEST_KEPT", "cwd", "nice"},
               options);
  unsetenv("KESTRIO_TEST_REMOVED");
  unsetenv("KESTRIO_TEST_KEPT");
  errno = 0;
  int expected_nice = std::min(getpriority(PRIO_PROCESS, 0) + 5, 19);
  EXPECT_EQ(result.out,
            "KESTRIO_TEST_ADDED=added value\nKESTRIO_TEST_REMOVED unset\nKESTRIO_TEST_KEPT=kept\n" +
                dir.path().string() + "\n" + std::to_string(expected_nice) + "\n");
}

TEST(Process, ToolFoundOnTheChildsPathActsOnItsScript) {
  // How later tests stand the fake tool in for ffmpeg and friends.
  TempDir dir;
  fs::create_symlink(kTool, dir / "ffmpeg");
  dir.write("ffmpeg.script",
            "# stands in for ffmpeg\nargs\nerr=frame=1\\rframe=2\\n\nwrite-last-arg=video\nexit=4\n");
  ProcessOptions options;
  options.env["PATH"] = dir.path().string();
  options.env["KESTRIO_FAKE_TOOL_SCRIPT"] = dir.path().string();
  auto out = dir / "out.mp4";
  auto result = run_process({"ffmpeg", "-i", "in.mp4", out.string()}, options);
  EXPECT_EQ(result.exit_code, 4);
  EXPECT_EQ(result.out, "ffmpeg\n-i\nin.mp4\n" + out.string() + "\n");
  EXPECT_EQ(result.err, "frame=1\rframe=2\n");
  EXPECT_EQ(kestrio::testing::read_file(out), "video");
  EXPECT_FALSE(find_program("ffmpeg") == dir / "ffmpeg");  // the engine's own PATH is untouched
}

TEST(Process, FindProgramAndSelfExe) {
  auto sh = find_program("sh");
  ASSERT_TRUE(sh.has_value());
  EXPECT_TRUE(sh->is_absolute());
  EXPECT_EQ(find_program(kTool), fs::path(kTool));
  EXPECT_EQ(find_program("kestrio-no-such-program"), std::nullopt);
  EXPECT_EQ(find_program(""), std::nullopt);
  TempDir dir;
  EXPECT_EQ(find_program(dir.write("plain.txt", "x").string()), std::nullopt);  // not executable
  EXPECT_EQ(find_program(dir.path().string()), std::nullopt);                   // a folder

  fs::path self = self_exe();
  EXPECT_TRUE(self.is_absolute());
  EXPECT_EQ(self, fs::canonical("/proc/self/exe"));
}

// Reads a descriptor to its end.
std::string read_all(int fd) {
  std::string out;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  return out;
}

TEST(Spawn, AChildRunsBesideTheCallerWithItsOutputOnPipes) {
  TempDir tmp;
  SpawnOptions options;
  options.cwd = tmp.path();
  options.env = {{"KESTRIO_TEST_SPAWN", "here"}};
  auto child = spawn({"/bin/sh", "-c", "echo \"$KESTRIO_TEST_SPAWN $(pwd)\"; echo oops >&2; exit 3"}, options);
  EXPECT_EQ(read_all(child->take_stdout()), "here " + fs::canonical(tmp.path()).string() + "\n");
  EXPECT_EQ(read_all(child->take_stderr()), "oops\n");
  EXPECT_EQ(child->take_stdout(), -1) << "a pipe is handed over once";
  std::optional<int> status;
  ASSERT_TRUE(kestrio::testing::eventually([&] { return (status = child->try_wait()).has_value(); }));
  EXPECT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 3);
}

TEST(Spawn, KillEndsTheChildAtOnce) {
  auto child = spawn({"/bin/sh", "-c", "exec sleep 30"});
  EXPECT_FALSE(child->try_wait());
  child->kill();
  std::optional<int> status;
  ASSERT_TRUE(kestrio::testing::eventually([&] { return (status = child->try_wait()).has_value(); }));
  EXPECT_TRUE(WIFSIGNALED(*status));
  EXPECT_EQ(WTERMSIG(*status), SIGKILL);
  EXPECT_THROW(spawn({"/no/such/engine"}), ProcessStartError);
}

}  // namespace
}  // namespace kestrio::base
