#include "support/keyring.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/process.hpp"
#include "base/random.hpp"

extern char** environ;

namespace kestrio::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Starts argv in a process group of its own with the environment changed by `env`, `input` on its
// stdin (then closed) and stdout and stderr appended to `log`. The child gets SIGTERM when the
// thread that started it ends, so a crashed test leaves no daemon behind.
pid_t spawn(const std::vector<std::string>& argv, const std::map<std::string, std::optional<std::string>>& env,
            const std::string& input, const fs::path& log) {
  auto program = base::find_program(argv.at(0));
  if (!program) throw std::runtime_error(argv[0] + " is not installed (scripts/install-deps.sh installs it)");

  // Everything the child touches is made before fork: after it only async-signal-safe calls.
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    const std::string name = entry.substr(0, entry.find('='));
    if (!env.count(name)) env_text.push_back(std::move(entry));
  }
  for (const auto& [name, value] : env) {
    if (value) env_text.push_back(name + "=" + *value);
  }
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (auto& a : args) argp.push_back(a.data());
  argp.push_back(nullptr);
  const std::string path = program->string();

  int in_pipe[2];
  if (pipe2(in_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  const int log_fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (log_fd < 0) {
    close(in_pipe[0]);
    close(in_pipe[1]);
    throw std::runtime_error("cannot open " + log.string());
  }
  // The input goes into the pipe before the child exists: it fits the pipe's buffer, and a write
  // can't meet a reader that has already gone.
  if (!input.empty() && write(in_pipe[1], input.data(), input.size()) != static_cast<ssize_t>(input.size())) {
    close(in_pipe[0]);
    close(in_pipe[1]);
    close(log_fd);
    throw std::runtime_error("cannot write to the pipe");
  }
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) _exit(1);
    dup2(in_pipe[0], 0);
    dup2(log_fd, 1);
    dup2(log_fd, 2);
    execve(path.c_str(), argp.data(), envp.data());
    _exit(127);
  }
  const int fork_errno = errno;
  close(in_pipe[0]);
  close(log_fd);
  if (pid < 0) {
    close(in_pipe[1]);
    throw std::runtime_error(std::string("fork failed: ") + std::strerror(fork_errno));
  }
  close(in_pipe[1]);
  return pid;
}

// Ends the process group of `pid` and reaps `pid`: SIGTERM, then SIGKILL after a grace period.
void end_group(pid_t pid) noexcept {
  if (pid <= 0) return;
  kill(-pid, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + 3s;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    const pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid || (r < 0 && errno == ECHILD)) {
      kill(-pid, SIGKILL);  // anything the daemon left in its group
      return;
    }
    std::this_thread::sleep_for(10ms);
  }
  kill(-pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
}

bool exited(pid_t pid) {
  int status = 0;
  return waitpid(pid, &status, WNOHANG) == pid;
}

}  // namespace

KeyringSession::KeyringSession(Store store) {
  const fs::path root = dir_.path();
  fs::create_directories(root / "run");
  fs::permissions(root / "run", fs::perms::owner_all);
  fs::create_directories(root / "data");
  fs::create_directories(root / "config");
  address_ = "unix:path=" + (root / "bus").string();

  // A session bus that only carries messages: no activation of installed services, so a client
  // racing the keyring's start-up can't wake a second, locked keyring.
  const fs::path config = root / "bus.conf";
  std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                           "<busconfig>\n"
                           "  <type>session</type>\n"
                           "  <listen>" + address_ + "</listen>\n"
                           "  <auth>EXTERNAL</auth>\n"
                           "  <policy context=\"default\">\n"
                           "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                           "    <allow eavesdrop=\"true\"/>\n"
                           "    <allow own=\"*\"/>\n"
                           "  </policy>\n"
                           "</busconfig>\n";
  const std::map<std::string, std::optional<std::string>> daemon_env = {
      {"HOME", root.string()},
      {"XDG_RUNTIME_DIR", (root / "run").string()},
      {"XDG_DATA_HOME", (root / "data").string()},
      {"XDG_CONFIG_HOME", (root / "config").string()},
      {"DBUS_SESSION_BUS_ADDRESS", address_},
      {"DISPLAY", std::nullopt},
      {"WAYLAND_DISPLAY", std::nullopt},
  };
  const fs::path bus_log = root / "bus.log";
  const fs::path keyring_log = root / "keyring.log";
  try {
    bus_pid_ = spawn({"dbus-daemon", "--nofork", "--nopidfile", "--config-file=" + config.string()}, daemon_env, "",
                     bus_log);
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    // Waits until `name` has an owner on the bus, watching both daemons meanwhile.
    const auto wait_for = [&](const char* name) {
      for (;;) {
        if (exited(bus_pid_)) {
          bus_pid_ = -1;
          throw std::runtime_error("dbus-daemon ended at start: " + slurp(bus_log));
        }
        if (keyring_pid_ > 0 && exited(keyring_pid_)) {
          keyring_pid_ = -1;
          throw std::runtime_error("gnome-keyring-daemon ended at start: " + slurp(keyring_log));
        }
        if (fs::exists(root / "bus")) {
          base::ProcessOptions opts;
          opts.timeout = 5s;
          auto r = base::run_process({"dbus-send", "--bus=" + address_, "--print-reply", "--dest=org.freedesktop.DBus",
                                      "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner",
                                      std::string("string:") + name},
                                     opts);
          if (r.exit_code == 0 && r.out.find("boolean true") != std::string::npos) return;
        }
        if (std::chrono::steady_clock::now() > deadline) {
          throw std::runtime_error(std::string(name) + " did not come up on the test bus within 20 s: " +
                                   slurp(bus_log) + slurp(keyring_log));
        }
        std::this_thread::sleep_for(20ms);
      }
    };
    // The keyring connects to the bus once, when it starts: it must find the bus answering (a
    // keyring that started first runs on without any bus and never takes its name).
    wait_for("org.freedesktop.DBus");
    if (store == Store::keyring) {
      // The unlock password only guards this throw-away keyring; it is fresh for every session.
      keyring_pid_ = spawn({"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"}, daemon_env,
                           base::token_urlsafe(16), keyring_log);
      wait_for("org.freedesktop.secrets");
    }
  } catch (...) {
    stop();
    throw;
  }
  env_ = std::make_unique<ScopedEnv>("DBUS_SESSION_BUS_ADDRESS", address_);
}

KeyringSession::~KeyringSession() {
  env_.reset();
  stop();
}

void KeyringSession::stop() noexcept {
  end_group(keyring_pid_);
  keyring_pid_ = -1;
  end_group(bus_pid_);
  bus_pid_ = -1;
}

void KeyringSession::lock() const {
  base::ProcessOptions opts;
  opts.timeout = 10s;
  auto r = base::run_process({"gdbus", "call", "--address", address_, "--dest", "org.freedesktop.secrets",
                              "--object-path", "/org/freedesktop/secrets", "--method",
                              "org.freedesktop.Secret.Service.Lock", "['/org/freedesktop/secrets/collection/login']"},
                             opts);
  if (r.exit_code != 0) throw std::runtime_error("locking the keyring failed: " + r.err);
}

int KeyringSession::prompts() const {
  const std::string log = slurp(dir_.path() / "keyring.log");
  int n = 0;
  for (std::size_t at = log.find("couldn't create system prompt"); at != std::string::npos;
       at = log.find("couldn't create system prompt", at + 1)) {
    ++n;
  }
  return n;
}

std::map<std::string, std::optional<std::string>> KeyringSession::child_env() const {
  return {{"DBUS_SESSION_BUS_ADDRESS", address_}, {"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}};
}

KeyringSession& shared_keyring() {
  static KeyringSession session;
  return session;
}

}  // namespace kestrio::testing
