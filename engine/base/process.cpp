#include "base/process.hpp"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <system_error>
#include <utility>

extern char** environ;

namespace kestrio::base {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kReadChunk = 64 * 1024;
constexpr std::size_t kMaxLine = 1024 * 1024;
// Without a pidfd the loop looks for the child's end this often.
constexpr std::chrono::milliseconds kExitPollInterval{50};
// What glibc's execvp searches when PATH is unset.
constexpr std::string_view kDefaultPath = "/bin:/usr/bin";

// What the child reports through its close-on-exec pipe when it fails before exec succeeds.
enum ChildStage : int { kStageChdir = 1, kStageDup = 2, kStageExec = 3 };

std::string error_text(int error_number) {
  return std::system_category().message(error_number);
}

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  explicit operator bool() const { return fd_ >= 0; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

[[noreturn]] void throw_start_error(const std::string& program, int error_number) {
  std::string sentence;
  if (error_number == ENOENT) {
    sentence = fmt::format("The program '{}' was not found; check that it is installed.", program);
  } else if (error_number == EACCES) {
    sentence = fmt::format(
        "The program '{}' could not be started because it is not executable; check its permissions.",
        program);
  } else {
    sentence = fmt::format("The program '{}' could not be started ({}).", program, error_text(error_number));
  }
  throw ProcessStartError(program, error_number, sentence);
}

// Moves a new descriptor above 0..2, so that the child's dup2 onto 0..2 never overwrites a source
// it still needs (possible when the engine runs with a standard stream closed).
int above_stdio(int fd) {
  if (fd < 0 || fd > 2) return fd;
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  int saved = errno;
  ::close(fd);
  errno = saved;
  return moved;
}

void make_pipe(const std::string& program, Fd& read_end, Fd& write_end) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) throw_start_error(program, errno);
  read_end.reset(above_stdio(ends[0]));
  write_end.reset(above_stdio(ends[1]));
  if (!read_end || !write_end) throw_start_error(program, errno);
}

void set_nonblocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

bool is_executable_file(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::optional<fs::path> find_in_path(std::string_view name, std::string_view path_list) {
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string_view::npos) {
    fs::path path(name);
    return is_executable_file(path) ? std::optional(path) : std::nullopt;
  }
  while (true) {
    std::size_t colon = path_list.find(':');
    std::string_view folder = path_list.substr(0, colon);
    if (!folder.empty() && folder.front() == '/') {
      fs::path candidate = fs::path(folder) / name;
      if (is_executable_file(candidate)) return candidate;
    }
    if (colon == std::string_view::npos) break;
    path_list.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

bool has_nul(std::string_view text) {
  return text.find('\0') != std::string_view::npos;
}

void validate(const std::vector<std::string>& argv, const ProcessOptions& options) {
  if (argv.empty()) throw RuntimeError("No program was given to run.");
  for (const auto& arg : argv) {
    if (has_nul(arg)) {
      throw ValueError("A program argument holds a NUL character, which cannot be passed to a program.");
    }
  }
  for (const auto& [name, value] : options.env) {
    if (name.empty() || has_nul(name) || name.find('=') != std::string::npos) {
      throw ValueError(fmt::format("The environment variable name '{}' is not valid.", name));
    }
    if (value && has_nul(*value)) {
      throw ValueError(fmt::format("The environment variable '{}' holds a NUL character.", name));
    }
  }
  if (options.cwd && has_nul(options.cwd->native())) {
    throw ValueError("The working folder's name holds a NUL character.");
  }
}

// The engine's environment with the requested changes applied.
std::vector<std::string> child_environment(const std::map<std::string, std::optional<std::string>>& changes) {
  std::vector<std::string> result;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    std::string name(text.substr(0, text.find('=')));
    if (changes.count(name) == 0) result.emplace_back(text);
  }
  for (const auto& [name, value] : changes) {
    if (value) result.push_back(name + "=" + *value);
  }
  return result;
}

std::string child_path_list(const std::map<std::string, std::optional<std::string>>& changes) {
  auto it = changes.find("PATH");
  if (it != changes.end()) return it->second ? *it->second : std::string(kDefaultPath);
  const char* path = std::getenv("PATH");
  return path != nullptr ? std::string(path) : std::string(kDefaultPath);
}

// Everything the child needs after fork, prepared beforehand: between fork and exec the child may
// only make async-signal-safe calls (no allocation), since other threads may hold locks.
struct ChildPlan {
  const char* exec_path = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const char* cwd = nullptr;
  std::optional<int> priority;
  int stdin_fd = -1;
  int stdout_fd = -1;
  int stderr_fd = -1;
  int report_fd = -1;
  int max_fd = 0;
};

[[noreturn]] void child_fail(int report_fd, int stage) {
  int message[2] = {stage, errno};
  ssize_t written = ::write(report_fd, message, sizeof message);
  (void)written;
  ::_exit(127);
}

[[noreturn]] void child_main(const ChildPlan& plan) {
  ::setpgid(0, 0);
  // Ignored signals stay ignored across exec; the engine ignores SIGPIPE, its tools must not.
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &default_action, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  int report_fd = plan.report_fd;
  if (plan.cwd != nullptr && ::chdir(plan.cwd) != 0) child_fail(report_fd, kStageChdir);
  // A failure to lower the priority is not worth failing the run for.
  if (plan.priority) ::setpriority(PRIO_PROCESS, 0, *plan.priority);

  // The sources are all above 2 (above_stdio), so these never overwrite one another; dup2 clears
  // close-on-exec on the copies.
  if (::dup2(plan.stdin_fd, 0) < 0 || ::dup2(plan.stdout_fd, 1) < 0 || ::dup2(plan.stderr_fd, 2) < 0) {
    child_fail(report_fd, kStageDup);
  }
  // Keep the report pipe on 3 (still close-on-exec) and close everything above it, including any
  // descriptor another thread or library opened without close-on-exec.
  if (report_fd != 3) {
    if (::dup2(report_fd, 3) < 0) child_fail(report_fd, kStageDup);
    report_fd = 3;
  }
  ::fcntl(report_fd, F_SETFD, FD_CLOEXEC);
  if (::close_range(4, UINT_MAX, 0) != 0) {
    for (int fd = 4; fd < plan.max_fd; ++fd) ::close(fd);
  }
  ::execve(plan.exec_path, plan.argv, plan.envp);
  child_fail(report_fd, kStageExec);
}

// Owns the started child until it has been reaped; on an early exit (an exception) it kills the
// whole group and reaps, so nothing is left running and no zombie stays.
class ChildGuard {
 public:
  explicit ChildGuard(pid_t pid) : pid_(pid) {}
  ~ChildGuard() {
    if (pid_ > 0) {
      ::kill(-pid_, SIGKILL);
      ::kill(pid_, SIGKILL);
      reap();
    }
  }
  ChildGuard(const ChildGuard&) = delete;
  ChildGuard& operator=(const ChildGuard&) = delete;

  pid_t pid() const { return pid_; }
  // Hands the child over: the guard no longer kills or reaps it.
  pid_t release() { return std::exchange(pid_, -1); }
  // Waits for the child and returns its wait status.
  int reap() {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return status;
  }

 private:
  pid_t pid_;
};

// True once the child has ended, without reaping it: while the ended leader is not reaped its
// process id cannot be reused, so signalling its group stays safe.
bool child_ended(pid_t pid) {
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
    return errno == ECHILD;
  return info.si_pid != 0;
}

// Keeps at most `cap` bytes: the last ones. Trims only once the excess is large, so appending
// stays cheap; the buffer never holds more than about 1.5 × cap.
class Capture {
 public:
  explicit Capture(std::size_t cap) : cap_(cap) {}
  void add(const char* data, std::size_t size) {
    if (cap_ == 0) return;
    if (size >= cap_) {
      data_.assign(data + (size - cap_), cap_);
      return;
    }
    data_.append(data, size);
    if (data_.size() > cap_ && data_.size() - cap_ >= std::max(cap_ / 2, kReadChunk)) trim();
  }
  std::string take() {
    trim();
    return std::move(data_);
  }

 private:
  void trim() {
    if (data_.size() > cap_) data_.erase(0, data_.size() - cap_);
  }
  std::size_t cap_;
  std::string data_;
};

class LineSplitter {
 public:
  explicit LineSplitter(const LineFn& fn) : fn_(fn) {}
  void add(const char* data, std::size_t size) {
    if (!fn_) return;
    std::string_view rest(data, size);
    while (!rest.empty()) {
      std::size_t cut = rest.find_first_of("\r\n");
      if (cut == std::string_view::npos) {
        append(rest);
        return;
      }
      append(rest.substr(0, cut));
      emit();
      rest.remove_prefix(cut + 1);
    }
  }
  void finish() {
    if (fn_) emit();
  }

 private:
  void append(std::string_view text) {
    while (!text.empty()) {
      std::size_t take = std::min(kMaxLine - pending_.size(), text.size());
      pending_.append(text.substr(0, take));
      text.remove_prefix(take);
      if (pending_.size() == kMaxLine) emit();
    }
  }
  void emit() {
    if (pending_.empty()) return;
    std::string line;
    line.swap(pending_);
    fn_(line);
  }
  const LineFn& fn_;
  std::string pending_;
};

// write() that turns a closed reader into EPIPE without a SIGPIPE for the whole engine: the signal
// is blocked on this thread for the call and a SIGPIPE it raised is taken off the queue.
ssize_t write_without_sigpipe(int fd, const char* data, std::size_t size) {
  sigset_t pipe_set;
  sigset_t old_mask;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe_set, &old_mask);
  sigset_t pending;
  sigemptyset(&pending);
  ::sigpending(&pending);
  bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  ssize_t written = ::write(fd, data, size);
  int saved = errno;
  if (written < 0 && saved == EPIPE && !was_pending) {
    struct timespec zero {};
    while (::sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  errno = saved;
  return written;
}

// Unregisters the cancel callback before the descriptor it writes to is closed.
class CancelHook {
 public:
  CancelHook(const CancelToken& token, int wake_fd)
      : token_(token), id_(token.on_cancel([wake_fd] {
          std::uint64_t one = 1;
          ssize_t written = ::write(wake_fd, &one, sizeof one);
          (void)written;
        })) {}
  ~CancelHook() { token_.remove(id_); }
  CancelHook(const CancelHook&) = delete;
  CancelHook& operator=(const CancelHook&) = delete;

 private:
  const CancelToken& token_;
  std::size_t id_;
};

// The group, and the leader itself in case it left the group.
void signal_child(pid_t pid, int sig) {
  ::kill(-pid, sig);
  ::kill(pid, sig);
}

int fd_limit() {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 1 << 20;
  return static_cast<int>(std::min<rlim_t>(limit.rlim_cur, 1 << 20));
}

std::optional<int> child_priority(const std::optional<int>& nice) {
  if (!nice) return std::nullopt;
  errno = 0;
  int current = ::getpriority(PRIO_PROCESS, 0);
  if (current == -1 && errno != 0) current = 0;
  return std::clamp(current + std::clamp(*nice, 0, 19), -20, 19);
}

int poll_timeout_ms(std::optional<Clock::time_point> wake_at) {
  if (!wake_at) return -1;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*wake_at - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
}

// The pipes of a started child: the parent's ends.
struct ChildPipes {
  Fd in_write, out_read, err_read;
};

// Forks and execs argv with the given folder, environment changes and priority, its stdout and
// stderr on new pipes and its stdin the null device (or a pipe when `stdin_pipe`). Returns once
// exec has succeeded; a child that failed before exec is reaped and its error thrown.
pid_t start_child(const std::vector<std::string>& argv, const std::optional<fs::path>& folder,
                  const std::map<std::string, std::optional<std::string>>& env_changes,
                  std::optional<int> nice, bool stdin_pipe, ChildPipes& pipes) {
  const std::string& program = argv.front();
  std::string exec_path = program;
  if (program.find('/') == std::string::npos) {
    auto found = find_in_path(program, child_path_list(env_changes));
    if (!found) throw_start_error(program, ENOENT);
    exec_path = found->string();
  }

  std::vector<std::string> env = child_environment(env_changes);
  std::vector<char*> argv_ptrs;
  for (const auto& arg : argv) argv_ptrs.push_back(const_cast<char*>(arg.c_str()));
  argv_ptrs.push_back(nullptr);
  std::vector<char*> env_ptrs;
  for (const auto& entry : env) env_ptrs.push_back(const_cast<char*>(entry.c_str()));
  env_ptrs.push_back(nullptr);
  std::string cwd = folder ? folder->string() : std::string();

  Fd in_read, out_write, err_write, report_read, report_write;
  if (stdin_pipe) {
    make_pipe(program, in_read, pipes.in_write);
  } else {
    in_read.reset(above_stdio(::open("/dev/null", O_RDONLY | O_CLOEXEC)));
    if (!in_read) throw_start_error(program, errno);
  }
  make_pipe(program, pipes.out_read, out_write);
  make_pipe(program, pipes.err_read, err_write);
  make_pipe(program, report_read, report_write);

  ChildPlan plan;
  plan.exec_path = exec_path.c_str();
  plan.argv = argv_ptrs.data();
  plan.envp = env_ptrs.data();
  plan.cwd = folder ? cwd.c_str() : nullptr;
  plan.priority = child_priority(nice);
  plan.stdin_fd = in_read.get();
  plan.stdout_fd = out_write.get();
  plan.stderr_fd = err_write.get();
  plan.report_fd = report_write.get();
  plan.max_fd = fd_limit();

  pid_t pid = ::fork();
  if (pid < 0) throw_start_error(program, errno);
  if (pid == 0) child_main(plan);
  // Also set the group from this side, so that it exists before any signal is sent to it.
  ::setpgid(pid, pid);
  ChildGuard child(pid);

  in_read.reset();
  out_write.reset();
  err_write.reset();
  report_write.reset();

  // The report pipe closes on a successful exec; before that the child writes why it failed.
  int report[2] = {0, 0};
  std::size_t got = 0;
  while (got < sizeof report) {
    ssize_t n = ::read(report_read.get(), reinterpret_cast<char*>(report) + got, sizeof report - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  report_read.reset();
  if (got == sizeof report) {
    child.reap();
    if (report[0] == kStageChdir) {
      throw ProcessStartError(
          program, report[1],
          fmt::format(
              "The program '{}' could not be started in the folder '{}' ({}); check that the folder exists.",
              program, cwd, error_text(report[1])));
    }
    throw_start_error(program, report[1]);
  }
  return child.release();
}

}  // namespace

ProcessStartError::ProcessStartError(std::string program, int error_number, const std::string& sentence)
    : RuntimeError(sentence), program_(std::move(program)), error_number_(error_number) {}

std::optional<fs::path> find_program(std::string_view name) {
  const char* path = std::getenv("PATH");
  return find_in_path(name, path != nullptr ? std::string_view(path) : kDefaultPath);
}

fs::path self_exe() {
  std::error_code ec;
  fs::path path = fs::read_symlink("/proc/self/exe", ec);
  if (ec || !path.is_absolute()) throw RuntimeError("The engine could not find its own program file.");
  return path;
}

ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options) {
  validate(argv, options);
  options.cancel.check();
  const Clock::time_point started = Clock::now();
  const std::string& program = argv.front();

  ChildPipes pipes;
  ChildGuard child(start_child(argv, options.cwd, options.env, options.nice,
                                 options.stdin_data.has_value() || static_cast<bool>(options.stdin_feed), pipes));
  const pid_t pid = child.pid();
  Fd& in_write = pipes.in_write;
  Fd& out_read = pipes.out_read;
  Fd& err_read = pipes.err_read;

  set_nonblocking(out_read.get());
  set_nonblocking(err_read.get());
  const bool feeding = !options.stdin_data && options.stdin_feed;
  std::string fed;  // the feed's current piece
  const std::string* stdin_data = options.stdin_data ? &*options.stdin_data : &fed;
  std::size_t stdin_done = 0;
  if (in_write) {
    set_nonblocking(in_write.get());
    if (!feeding && stdin_data->empty()) in_write.reset();
  }

  Fd pid_fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));  // close-on-exec by nature
  Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) throw_start_error(program, errno);
  CancelHook cancel_hook(options.cancel, wake.get());

  Capture out_capture(options.on_stdout_bytes ? 0 : options.max_output_bytes);
  Capture err_capture(options.max_output_bytes);
  LineSplitter out_lines(options.on_stdout_line);
  LineSplitter err_lines(options.on_stderr_line);

  enum class Stop { kNone, kTimeout, kCancel, kError };
  Stop stop = Stop::kNone;
  std::exception_ptr error;
  std::optional<Clock::time_point> deadline;
  if (options.timeout) deadline = started + *options.timeout;
  Clock::time_point kill_at{};
  bool killed = false;
  bool ended = false;
  Clock::time_point drain_until{};

  auto begin_stop = [&](Stop reason) {
    if (stop != Stop::kNone) return;
    stop = reason;
    in_write.reset();
    if (!ended) {
      signal_child(pid, SIGTERM);
      kill_at = Clock::now() + options.kill_grace;
    }
  };
  auto on_end = [&] {
    ended = true;
    // Whatever the child left in its group goes with it. The ended leader is not reaped yet, so
    // the group's id cannot have been handed to another process.
    signal_child(pid, SIGKILL);
    in_write.reset();
    pid_fd.reset();
    // Output is read to its end, but a process that left the group and still holds a pipe
    // cannot keep the run waiting longer than the grace period.
    drain_until = Clock::now() + options.kill_grace;
  };
  // Reads once; false when nothing was there to read right now.
  auto read_from = [&](Fd& fd, Capture& capture, LineSplitter& lines) {
    char buffer[kReadChunk];
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return false;
    try {
      if (n > 0) {
        capture.add(buffer, static_cast<std::size_t>(n));
        if (stop == Stop::kNone && &fd == &out_read && options.on_stdout_bytes) {
          options.on_stdout_bytes(std::string_view(buffer, static_cast<std::size_t>(n)));
        }
        if (stop == Stop::kNone) lines.add(buffer, static_cast<std::size_t>(n));
        return true;
      }
      fd.reset();
      if (stop == Stop::kNone) lines.finish();
    } catch (...) {
      error = std::current_exception();
      begin_stop(Stop::kError);
    }
    return true;
  };
  auto write_stdin = [&] {
    if (feeding && stdin_done == fed.size()) {
      fed.clear();
      stdin_done = 0;
      bool more = false;
      try {
        more = options.stdin_feed(fed);
      } catch (...) {
        error = std::current_exception();
        begin_stop(Stop::kError);
        return;
      }
      if (!more) {
        in_write.reset();
        return;
      }
      if (fed.empty()) return;
    }
    std::size_t size = std::min(stdin_data->size() - stdin_done, kReadChunk);
    ssize_t n = write_without_sigpipe(in_write.get(), stdin_data->data() + stdin_done, size);
    if (n > 0) {
      stdin_done += static_cast<std::size_t>(n);
      if (!feeding && stdin_done == stdin_data->size()) in_write.reset();
    } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
      in_write.reset();  // the child closed its stdin; what it did not read is not needed
    }
  };

  while (true) {
    Clock::time_point now = Clock::now();
    if (stop == Stop::kNone && !ended && deadline && now >= *deadline) begin_stop(Stop::kTimeout);
    if (stop != Stop::kNone && !ended && !killed && now >= kill_at) {
      signal_child(pid, SIGKILL);
      killed = true;
    }
    if (!ended && !pid_fd && child_ended(pid)) on_end();
    if (ended && !out_read && !err_read) break;
    if (ended && Clock::now() >= drain_until) {
      // Something outside the group still holds a pipe: take what is already there (a pipe
      // holds at most a few of our reads, unless the holder keeps writing) and stop.
      for (int i = 0; i < 64 && out_read && read_from(out_read, out_capture, out_lines); ++i) {
      }
      for (int i = 0; i < 64 && err_read && read_from(err_read, err_capture, err_lines); ++i) {
      }
      break;
    }

    std::array<pollfd, 5> fds{};
    std::size_t count = 0;
    auto watch = [&](const Fd& fd, short events) -> int {
      if (!fd) return -1;
      fds[count] = pollfd{fd.get(), events, 0};
      return static_cast<int>(count++);
    };
    int out_slot = watch(out_read, POLLIN);
    int err_slot = watch(err_read, POLLIN);
    int in_slot = watch(in_write, POLLOUT);
    int wake_slot = stop == Stop::kNone ? watch(wake, POLLIN) : -1;
    int pid_slot = watch(pid_fd, POLLIN);

    std::optional<Clock::time_point> wake_at;
    auto wake_by = [&](Clock::time_point at) { wake_at = wake_at ? std::min(*wake_at, at) : at; };
    if (stop == Stop::kNone && !ended && deadline) wake_by(*deadline);
    if (stop != Stop::kNone && !ended && !killed) wake_by(kill_at);
    if (ended) wake_by(drain_until);
    if (!ended && !pid_fd) wake_by(Clock::now() + kExitPollInterval);

    int ready = ::poll(fds.data(), count, poll_timeout_ms(wake_at));
    if (ready < 0) {
      if (errno == EINTR) continue;
      throw RuntimeError(
          fmt::format("Waiting for the program '{}' failed ({}).", program, error_text(errno)));
    }
    auto fired = [&](int slot) { return slot >= 0 && fds[static_cast<std::size_t>(slot)].revents != 0; };
    if (fired(out_slot)) read_from(out_read, out_capture, out_lines);
    if (fired(err_slot)) read_from(err_read, err_capture, err_lines);
    if (fired(in_slot) && in_write) write_stdin();
    if (fired(wake_slot)) begin_stop(Stop::kCancel);
    if (fired(pid_slot) && !ended) on_end();
  }

  int status = child.reap();
  if (stop == Stop::kCancel) throw Cancelled();
  if (stop == Stop::kError) std::rethrow_exception(error);

  ProcessResult result;
  if (WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.exit_code = -WTERMSIG(status);
  }
  result.out = out_capture.take();
  result.err = err_capture.take();
  result.timed_out = stop == Stop::kTimeout;
  return result;
}

Child::Child(pid_t pid, int stdout_fd, int stderr_fd) : pid_(pid), out_fd_(stdout_fd), err_fd_(stderr_fd) {}

Child::~Child() {
  if (out_fd_ >= 0) ::close(out_fd_);
  if (err_fd_ >= 0) ::close(err_fd_);
}

int Child::take_stdout() { return std::exchange(out_fd_, -1); }
int Child::take_stderr() { return std::exchange(err_fd_, -1); }

std::optional<int> Child::try_wait() {
  if (status_) return status_;
  int status = 0;
  pid_t got = ::waitpid(pid_, &status, WNOHANG);
  if (got == pid_) status_ = status;
  return status_;
}

void Child::kill() {
  if (!status_) ::kill(pid_, SIGKILL);
}

std::unique_ptr<Child> spawn(const std::vector<std::string>& argv, const SpawnOptions& options) {
  ProcessOptions checked;
  checked.env = options.env;
  validate(argv, checked);
  ChildPipes pipes;
  pid_t pid = start_child(argv, options.cwd, options.env, std::nullopt, false, pipes);
  Fd& out = pipes.out_read;
  Fd& err = pipes.err_read;
  return std::unique_ptr<Child>(new Child(pid, std::exchange(out, Fd()).release(), std::exchange(err, Fd()).release()));
}

}  // namespace kestrio::base
