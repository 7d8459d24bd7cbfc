#pragma once
// A stand-in for the desktop's file chooser (zenity): a script on a private PATH that records the
// arguments it was given and prints a scripted answer.
#include <filesystem>
#include <string>
#include <vector>

#include "support/env.hpp"
#include "support/temp_dir.hpp"

namespace kestrio::testing {

class FakePicker {
 public:
  // Until answer() is called there is no chooser on the PATH at all.
  // The next run prints `out` and exits with `status`.
  void answer(const std::string& out, int status = 0);
  // The arguments of the last run, one per element.
  std::vector<std::string> args() const;
  // Whether the chooser ran since answer() was last called.
  bool ran() const;

 private:
  TempDir tmp_{"kestrio-picker"};
  ScopedEnv path_{"PATH", (tmp_ / "bin").string()};
  ScopedEnv display_{"DISPLAY", ":99"};
  ScopedEnv wayland_{"WAYLAND_DISPLAY", std::nullopt};
};

}  // namespace kestrio::testing
