#pragma once
// A private Secret Service for tests, so that nothing touches the developer's own keychain and CI
// (root, no desktop session) has one at all: a D-Bus session bus of its own (with no service
// activation, so nothing else is started behind its back) and an unlocked gnome-keyring-daemon on
// it, both living in a temporary folder. While the session lives, DBUS_SESSION_BUS_ADDRESS points
// at its bus; the destructor stops both daemons (their whole process groups), waits for them and
// puts the variable back. The daemons also get SIGTERM should the thread that started them (or
// the whole test process) die first.
//
// libsecret keeps the process's first session-bus connection for good, so code that reaches the
// store in-process must use shared_keyring(): one session for the whole test process.
#include <sys/types.h>

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "support/env.hpp"
#include "support/temp_dir.hpp"

namespace kestrio::testing {

class KeyringSession {
 public:
  enum class Store { keyring, none };
  // Starts the bus and the keyring and waits until the keyring answers on the bus. Throws
  // std::runtime_error naming what failed (with the daemon's own output) when it can't. With
  // Store::none only the bus runs: a desktop session without any Secret Service.
  explicit KeyringSession(Store store = Store::keyring);
  ~KeyringSession();
  KeyringSession(const KeyringSession&) = delete;
  KeyringSession& operator=(const KeyringSession&) = delete;

  const std::string& bus_address() const { return address_; }
  // The variables a child process (secret-tool, the engine) needs to reach this keyring.
  std::map<std::string, std::optional<std::string>> child_env() const;
  // The daemons' process ids, for tests of this fixture.
  pid_t bus_pid() const { return bus_pid_; }
  pid_t keyring_pid() const { return keyring_pid_; }
  // Locks the keyring's collections, as the desktop's "Lock" does; unlocking needs a prompt, which
  // this session can't show (there is no prompter on its bus), so it stays locked.
  void lock() const;
  // How many times the keyring was asked to show an unlock prompt so far (it notes every one it
  // could not show in its output).
  int prompts() const;

 private:
  void stop() noexcept;

  TempDir dir_{"kestrio-keyring"};
  std::string address_;
  pid_t bus_pid_ = -1;
  pid_t keyring_pid_ = -1;
  std::unique_ptr<ScopedEnv> env_;
};

// The one session of this test process, started at the first call and stopped at exit. Call it
// first from the test's main thread: the daemons are tied to the thread that started them.
KeyringSession& shared_keyring();

}  // namespace kestrio::testing
