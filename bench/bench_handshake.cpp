// Start to handshake: how long the engine takes from being started to printing its handshake line,
// the wait the desktop program sits through before it shows anything. Target: under 100 ms on a
// quiet machine.
#include "support/engine_process.hpp"
#include "support/temp_dir.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

int main() {
  using namespace kestrio::testing;
  using Clock = std::chrono::steady_clock;
  TempDir home("kestrio-bench");
  const std::map<std::string, std::optional<std::string>> env = {
      {"HOME", home.path().string()},
      {"PRAMBLE_DATA", (home / "data").string()},
      {"PRAMBLE_PROJECTS", (home / "projects").string()},
      {"PRAMBLE_TOKEN", std::nullopt},
      {"PRAMBLE_PORT", std::nullopt},
      {"PRAMBLE_KEEP_ALIVE", std::nullopt}};
  std::vector<double> ms;
  for (int run = 0; run < 7; ++run) {
    const auto start = Clock::now();
    EngineProcess engine({}, env);
    const std::string line = engine.read_line();
    const auto took = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (!parse_handshake(line)) {
      std::fprintf(stderr, "no handshake: %s\n%s\n", line.c_str(), engine.err().c_str());
      return 1;
    }
    ms.push_back(took);
  }
  std::sort(ms.begin(), ms.end());
  std::printf("start to handshake: median %.1f ms, best %.1f ms, worst %.1f ms (%zu runs; target < 100 ms)\n",
              ms[ms.size() / 2], ms.front(), ms.back(), ms.size());
  return 0;
}
