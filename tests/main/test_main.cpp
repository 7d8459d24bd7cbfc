// The entry of every test program. Each program runs with a home folder of its own (removed at the
// end), so no test reads or writes the developer's real settings, data folder or keyring, and test
// programs running side by side never share state through them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

int main(int argc, char** argv) {
  std::string pattern = (std::filesystem::temp_directory_path() / "kestrio-home-XXXXXX").string();
  const char* home = mkdtemp(pattern.data());
  if (home) {
    setenv("HOME", home, 1);
    setenv("XDG_DATA_HOME", (std::string(home) + "/.local/share").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (std::string(home) + "/.config").c_str(), 1);
    setenv("XDG_CACHE_HOME", (std::string(home) + "/.cache").c_str(), 1);
  }
  for (const char* name : {"PRAMBLE_DATA", "PRAMBLE_PROJECTS", "PRAMBLE_TOKEN", "PRAMBLE_PORT"}) unsetenv(name);
  ::testing::InitGoogleMock(&argc, argv);
  const int status = RUN_ALL_TESTS();
  if (home) {
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
  }
  return status;
}
