#include "support/engine_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <stdexcept>

#include "support/keyring.hpp"

extern char** environ;

namespace kestrio::testing {
namespace {

using Clock = std::chrono::steady_clock;

int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

// Variables of the test's own environment that could route the engine's requests elsewhere or
// hand it a credential: proxies, and tokens and keys of any service.
bool leaks_in(const std::string& name) {
  std::string upper;
  for (char c : name) upper += static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  return upper.find("PROXY") != std::string::npos || upper.ends_with("TOKEN") || upper.ends_with("_KEY");
}

}  // namespace

std::string engine_exe() {
#ifdef KESTRIO_ENGINE_EXE
  return KESTRIO_ENGINE_EXE;
#else
  throw std::runtime_error("the engine program is not part of this build");
#endif
}

EngineProcess::EngineProcess(std::vector<std::string> args, std::map<std::string, std::optional<std::string>> env,
                             std::string exe) {
  std::map<std::string, std::string> merged;
  for (char** e = environ; *e; ++e) {
    const std::string kv = *e;
    const auto eq = kv.find('=');
    if (eq != std::string::npos && !leaks_in(kv.substr(0, eq))) merged[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  // The engine asks the catalog feed when it starts; a test engine asks a closed local port
  // instead, so no test reaches the internet (a test may name its own feed).
  merged["PRAMBLE_CATALOG_URL"] = "https://127.0.0.1:9/catalog.json";
  merged["PRAMBLE_CATALOG_FILE"] = KESTRIO_SOURCE_DIR "/data/catalog.json";
  if (!env.contains("PRAMBLE_DATA")) {
    data_.emplace("kestrio-engine-data");
    merged["PRAMBLE_DATA"] = data_->path().string();
  }
  // Keys go to this test program's private keyring, never the developer's own (a test may name
  // another session, or none).
  for (const auto& [k, v] : shared_keyring().child_env()) {
    if (v) merged[k] = *v; else merged.erase(k);
  }
  for (auto& [k, v] : env) {
    if (v) merged[k] = *v; else merged.erase(k);
  }
  std::vector<std::string> env_strings;
  for (auto& [k, v] : merged) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  args.insert(args.begin(), exe);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int out_pipe[2], err_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  const int rc = posix_spawn(&pid_, exe.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  close(out_pipe[1]);
  close(err_pipe[1]);
  out_fd_ = out_pipe[0];
  err_fd_ = err_pipe[0];
  if (rc != 0) throw std::runtime_error(std::string("could not start the engine: ") + std::strerror(rc));
}

EngineProcess::~EngineProcess() {
  if (pid_ > 0 && !status_) {
    kill(-pid_, SIGKILL);
    int st;
    waitpid(pid_, &st, 0);
  }
  if (out_fd_ >= 0) close(out_fd_);
  if (err_fd_ >= 0) close(err_fd_);
}

void EngineProcess::drain(int fd, std::string& into, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  char buf[65536];
  while (true) {
    pollfd p{fd, POLLIN, 0};
    const int r = poll(&p, 1, remaining_ms(deadline));
    if (r <= 0) return;
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return;
    into.append(buf, static_cast<std::size_t>(n));
  }
}

std::string EngineProcess::read_line(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  char buf[4096];
  while (out_.find('\n') == std::string::npos) {
    pollfd p{out_fd_, POLLIN, 0};
    if (poll(&p, 1, remaining_ms(deadline)) <= 0) return "";
    const ssize_t n = read(out_fd_, buf, sizeof buf);
    if (n <= 0) return "";
    out_.append(buf, static_cast<std::size_t>(n));
  }
  return out_.substr(0, out_.find('\n'));
}

std::optional<int> EngineProcess::wait(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  const auto deadline = Clock::now() + timeout;
  while (true) {
    int st = 0;
    const pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      drain(out_fd_, out_, std::chrono::milliseconds(200));
      drain(err_fd_, err_, std::chrono::milliseconds(200));
      return status_;
    }
    if (Clock::now() >= deadline) return std::nullopt;
    // Keep the pipes empty so a chatty child can't block on a full pipe.
    drain(out_fd_, out_, std::chrono::milliseconds(0));
    drain(err_fd_, err_, std::chrono::milliseconds(0));
    usleep(20000);
  }
}

std::string EngineProcess::out() {
  drain(out_fd_, out_, std::chrono::milliseconds(0));
  return out_;
}

std::string EngineProcess::err() {
  drain(err_fd_, err_, std::chrono::milliseconds(0));
  return err_;
}

std::optional<Handshake> parse_handshake(const std::string& line) {
  constexpr std::string_view head = "{\"port\": ";
  constexpr std::string_view mid = ", \"token\": \"";
  if (!std::string_view(line).starts_with(head) || !line.ends_with("\"}")) return std::nullopt;
  const auto m = line.find(mid);
  if (m == std::string::npos) return std::nullopt;
  const std::string digits = line.substr(head.size(), m - head.size());
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  const unsigned long port = std::stoul(digits);
  if (port == 0 || port > 65535) return std::nullopt;
  const std::string token = line.substr(m + mid.size(), line.size() - 2 - (m + mid.size()));
  return Handshake{static_cast<std::uint16_t>(port), token};
}

bool process_alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return false;
  std::string line;
  std::getline(stat, line);
  const auto close = line.rfind(')');
  if (close == std::string::npos || close + 2 >= line.size()) return false;
  const char state = line[close + 2];
  return state != 'Z' && state != 'X';
}

}  // namespace kestrio::testing
