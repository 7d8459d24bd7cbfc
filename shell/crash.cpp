#include "shell/crash.hpp"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <exception>
#include <fstream>
#include <thread>

#include "base/charset.hpp"
#include "base/errors.hpp"
#include "base/text.hpp"

namespace kestrio::shell::crash {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxEntries = 20;
constexpr std::size_t kTailLines = 100;
constexpr std::size_t kLineChars = 400;
constexpr std::size_t kBacktraceChars = 8000;

// Set once by init before any background thread starts; only read afterwards.
fs::path g_dir;
std::atomic<bool> g_dir_set{false};
std::terminate_handler g_previous = nullptr;

std::string thread_name() {
  if (::getpid() == static_cast<pid_t>(::syscall(SYS_gettid))) return "main";
  return "";
}

// An uncaught exception on any thread: record it, then let the previous handler end the program.
[[noreturn]] void on_terminate() {
  std::string message = "panic";
  if (std::exception_ptr error = std::current_exception()) {
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      message = e.what();
    } catch (...) {
    }
  }
  shell_note(message, "");
  if (g_previous) g_previous();
  std::abort();
}

}  // namespace

fs::path init(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (!g_dir_set.load()) {
    g_dir = dir;
    g_dir_set.store(true);
    g_previous = std::set_terminate(&on_terminate);
  }
  return dir;
}

fs::path folder() { return g_dir_set.load() ? g_dir : fs::path(); }

void write_note(const std::string& kind, nlohmann::json object) {
  try {
    if (!g_dir_set.load()) return;
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    if (ms < 0) ms = 0;
    object["at"] = ms / 1000;
    object["app_version"] = kAppVersion;
    std::error_code ec;
    std::size_t count = 0;
    fs::directory_iterator it(g_dir, ec);
    if (!ec) {
      for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        ++count;
      }
      if (count >= kMaxEntries) return;
    }
    // nlohmann::json keeps object members sorted by name and dumps compactly.
    const std::string text = object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    std::ofstream out(g_dir / (kind + "-" + std::to_string(ms) + ".json"), std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
  } catch (...) {
  }
}

void engine_exited(const std::string& status, StderrTail& tail) {
  std::vector<std::string> lines;
  {
    std::lock_guard lock(tail.mutex);
    lines.assign(tail.lines.begin(), tail.lines.end());
  }
  write_note("engine", {{"kind", "engine_exit"}, {"status", status}, {"log", lines}});
}

void shell_note(const std::string& message, const std::string& location) {
  std::string backtrace;
  try {
    // An error of the engine's kind notes the stack where it is made.
    backtrace = base::cut_code_points(base::Error(message).stack_lines(), kBacktraceChars);
  } catch (...) {
  }
  write_note("shell", {{"kind", "panic"},
                       {"message", message.empty() ? std::string("panic") : message},
                       {"location", location},
                       {"backtrace", backtrace},
                       {"thread", thread_name()}});
}

void follow_stream(int fd, StderrTail& tail, int echo_fd) {
  std::string pending;
  char buffer[8192];
  const auto take_line = [&](std::string raw) {
    if (!raw.empty() && raw.back() == '\r') raw.pop_back();
    std::string line = base::decode_utf8_lossy(raw);
    line.push_back('\n');
    std::size_t done = 0;
    while (done < line.size()) {
      ssize_t n = ::write(echo_fd, line.data() + done, line.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    line.pop_back();
    std::lock_guard lock(tail.mutex);
    if (tail.lines.size() >= kTailLines) tail.lines.pop_front();
    tail.lines.push_back(base::cut_code_points(line, kLineChars));
  };
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buffer, static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (std::size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1) {
      take_line(pending.substr(start, end - start));
    }
    pending.erase(0, start);
  }
  if (!pending.empty()) take_line(pending);
  ::close(fd);
}

std::shared_ptr<StderrTail> follow(int fd) {
  auto tail = std::make_shared<StderrTail>();
  if (fd < 0) return tail;
  std::thread([fd, tail] { follow_stream(fd, *tail, STDERR_FILENO); }).detach();
  return tail;
}

}  // namespace kestrio::shell::crash
