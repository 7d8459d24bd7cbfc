#pragma once
// The one way the engine runs another program (ffmpeg, ffprobe, whisper-cli, yt-dlp ...).
//
// - The command is an argv vector, never a shell string; a name without a slash is looked up on
//   PATH as find_program does (the child's PATH when `env` changes it).
// - The child runs in its own process group. Whenever the run ends early (time-out, cancel, an
//   exception from a line callback) the group gets SIGTERM, then SIGKILL after `kill_grace`. When
//   the child itself ends, whatever it left running in its group is killed too. The child is
//   always reaped before run_process returns or throws.
// - stdout and stderr are read by one poll loop together with stdin feeding, so neither a big
//   output nor a big input can deadlock. Output is kept byte for byte (binary-safe).
// - Every descriptor the runner opens is close-on-exec; the child gets only 0, 1 and 2.
//
// On time-out run_process returns with `timed_out` set (and exit_code the signal that ended the
// child, negated); callers turn that into their own sentence. On cancel it throws Cancelled once the
// group is dead. A program that cannot be started throws ProcessStartError.
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancel.hpp"
#include "base/errors.hpp"

namespace kestrio::base {

// Called with each line of output, without its line break. Lines end at "\n" or "\r" (so a
// progress line that a tool rewrites in place with "\r" arrives each time), "\r\n" is one break,
// empty lines are skipped, and a line longer than 1 MiB arrives in 1 MiB parts.
using LineFn = std::function<void(const std::string& line)>;

struct ProcessOptions {
  // Folder the child starts in; the engine's own when unset.
  std::optional<std::filesystem::path> cwd;
  // Changes to the engine's environment: a value sets or replaces a variable, nullopt removes it.
  std::map<std::string, std::optional<std::string>> env;
  // Bytes written to the child's stdin, which is then closed; stdin is /dev/null when unset.
  std::optional<std::string> stdin_data;
  // Feeds stdin piece by piece instead (ignored when stdin_data is set): called whenever the child
  // has taken everything handed over so far; it puts the next bytes into its argument and returns
  // true, or returns false to close stdin. Only one piece is held at a time, so a long stream of
  // raw frames never sits in memory. An exception from it ends the run early, as one from a line
  // callback does.
  std::function<bool(std::string& next)> stdin_feed;
  // Wall-clock limit for the whole run; none when unset.
  std::optional<std::chrono::milliseconds> timeout;
  // Time the child's group gets between SIGTERM and SIGKILL.
  std::chrono::milliseconds kill_grace{2000};
  // Cancelling this token stops the child, even while it prints nothing.
  CancelToken cancel;
  LineFn on_stdout_line;
  LineFn on_stderr_line;
  // Called with each piece of stdout as it arrives, for binary streams (raw video frames); when
  // set, stdout is handed over rather than kept, so ProcessResult::out stays empty. An exception
  // from it ends the run early, as one from a line callback does.
  std::function<void(std::string_view bytes)> on_stdout_bytes;
  // Lowers the child's priority by this much (0..19 added to the engine's own niceness).
  std::optional<int> nice;
  // Most bytes kept of each of stdout and stderr; beyond it the last bytes are kept, so a chatty
  // tool cannot eat memory. Line callbacks still see every line.
  std::size_t max_output_bytes = 64 * 1024 * 1024;
};

struct ProcessResult {
  // The exit status, or minus the signal number when a signal ended the child.
  int exit_code = 0;
  std::string out;
  std::string err;
  bool timed_out = false;
};

// The program could not be started: not found, not executable, a missing working folder, or the
// system out of processes or descriptors. The sentence names the program.
class ProcessStartError : public RuntimeError {
 public:
  ProcessStartError(std::string program, int error_number, const std::string& sentence);
  const std::string& program() const noexcept { return program_; }
  // The errno value that stopped the start.
  int error_number() const noexcept { return error_number_; }

 private:
  std::string program_;
  int error_number_;
};

// Runs argv[0] with the arguments argv[1..] and waits for it; see the top of this file.
// An empty argv throws RuntimeError; an argument, variable name or value holding a NUL byte, or a
// variable name that is empty or holds "=", throws ValueError (it could not reach the child whole).
ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options = {});

// The executable that `name` would run: a name with a slash is taken as a path; otherwise each
// absolute folder on PATH is tried in order. Empty and relative PATH entries are skipped so that a
// program is never picked up from whatever folder the engine happens to be in. Only regular files
// that this process may execute count.
std::optional<std::filesystem::path> find_program(std::string_view name);

// A child that runs beside the caller (the desktop program's engine): started by spawn, with its
// stdin the null device and its stdout and stderr on pipes that the caller reads. Unlike
// run_process nothing waits for it: dropping the handle closes the pipes that were not taken and
// leaves the process running.
struct SpawnOptions {
  std::optional<std::filesystem::path> cwd;
  std::map<std::string, std::optional<std::string>> env;
};

class Child {
 public:
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  // Hands over the read end of the child's stdout / stderr (the caller closes it); -1 once taken.
  int take_stdout();
  int take_stderr();
  // The wait status once the child has ended (it is then reaped); nothing while it runs or when the
  // question fails.
  std::optional<int> try_wait();
  // SIGKILL to the child at once; nothing when it was already reaped.
  void kill();

 private:
  friend std::unique_ptr<Child> spawn(const std::vector<std::string>& argv, const SpawnOptions& options);
  Child(pid_t pid, int stdout_fd, int stderr_fd);
  pid_t pid_;
  int out_fd_;
  int err_fd_;
  std::optional<int> status_;
};

// Starts argv[0] (looked up on PATH as run_process does) in its own process group. Throws
// ProcessStartError when it can't be started, as run_process does.
std::unique_ptr<Child> spawn(const std::vector<std::string>& argv, const SpawnOptions& options = {});

// The running executable's absolute path.
std::filesystem::path self_exe();

}  // namespace kestrio::base
