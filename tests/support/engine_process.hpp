#pragma once
// Starts the built kestrio-engine as a child for whole-program tests and reads its handshake.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace kestrio::testing {

// The path of the built engine program.
std::string engine_exe();

class EngineProcess {
 public:
  // Starts `exe` (default: the built engine) with `args`; `env` entries are set on top of the
  // test's own environment (a value of nullopt removes the variable). stdin is the null device;
  // stdout and stderr are pipes.
  //
  // The engine runs hermetically unless `env` says otherwise: the checkout's catalog file
  // (PRAMBLE_CATALOG_FILE), a catalog feed on a closed local port, a private data folder removed
  // with the object (PRAMBLE_DATA), and none of the test's proxy or token variables.
  EngineProcess(std::vector<std::string> args, std::map<std::string, std::optional<std::string>> env,
                std::string exe = engine_exe());
  ~EngineProcess();  // kills the engine's process group and reaps it
  EngineProcess(const EngineProcess&) = delete;
  EngineProcess& operator=(const EngineProcess&) = delete;

  pid_t pid() const { return pid_; }
  // The first stdout line (without the line break); empty when stdout closed first or the time ran out.
  std::string read_line(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Waits for the exit and returns its status (the exit code, or 128+signal); nothing on time-out.
  std::optional<int> wait(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Everything the engine wrote on stdout / stderr so far (after wait(): everything).
  std::string out();
  std::string err();

 private:
  void drain(int fd, std::string& into, std::chrono::milliseconds timeout);
  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::string out_;
  std::string err_;
  std::optional<int> status_;
  std::optional<TempDir> data_;
};

// The handshake fields; nothing when the line is not exactly the handshake's form.
struct Handshake {
  std::uint16_t port;
  std::string token;
};
std::optional<Handshake> parse_handshake(const std::string& line);

// True while a process with this id exists and is not a zombie.
bool process_alive(pid_t pid);

}  // namespace kestrio::testing
