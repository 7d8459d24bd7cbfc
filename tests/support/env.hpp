#pragma once
// Sets (or, given std::nullopt, unsets) one environment variable for the life of the object and
// puts back what was there before.
#include <filesystem>
#include <optional>
#include <string>

namespace kestrio::testing {

class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

// A test's own home, data folder, Trash (XDG_DATA_HOME) and projects folder below `root`, with
// the projects fence on (PRAMBLE_ALLOW_ANY_PROJECT unset).
struct ProjectsEnv {
  explicit ProjectsEnv(const std::filesystem::path& root)
      : home("HOME", (root / "home").string()),
        data("PRAMBLE_DATA", (root / "data").string()),
        xdg("XDG_DATA_HOME", (root / "xdg").string()),
        projects("PRAMBLE_PROJECTS", (root / "projects").string()),
        any("PRAMBLE_ALLOW_ANY_PROJECT", std::nullopt) {}
  ScopedEnv home, data, xdg, projects, any;
};

}  // namespace kestrio::testing
