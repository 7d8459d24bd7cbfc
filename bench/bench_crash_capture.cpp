// Crash capture with 300 project folders: building one crash report (the failing request waits on
// it), every text in it scrubbed of the project names.
#include "core/crash.hpp"

#include <nlohmann/json.hpp>
#include "support/env.hpp"
#include "support/temp_dir.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <vector>

int main() {
  using namespace kestrio;
  using Clock = std::chrono::steady_clock;
  testing::TempDir tmp("kestrio-bench");
  const testing::ScopedEnv home("HOME", (tmp / "home").string());
  const testing::ScopedEnv data("PRAMBLE_DATA", (tmp / "data").string());
  const testing::ScopedEnv projects("PRAMBLE_PROJECTS", (tmp / "projects").string());
  for (int i = 0; i < 300; ++i) std::filesystem::create_directories(tmp / "projects" / ("Holiday film " + std::to_string(i)));

  core::crash::Fields f;
  f.error_type = "RuntimeError";
  f.message = "Couldn't render Holiday film 12: the encoder stopped.";
  f.stack = "Traceback (most recent call last):\n  File \"engine/render/ffrun.cpp\", line 10, in run\nRuntimeError: boom";
  f.where = "POST /render";
  for (int i = 0; i < 40; ++i) f.log.push_back("step " + std::to_string(i) + " of Holiday film 7 in /tmp/x/file.mp4");
  std::vector<double> ms;
  for (int run = 0; run < 5; ++run) {
    const auto start = Clock::now();
    const auto report = core::crash::build("engine", f);
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    if (report["message"].get<std::string>().find("Holiday film 12") != std::string::npos) {
      std::fprintf(stderr, "a project name was left in the report\n");
      return 1;
    }
  }
  std::sort(ms.begin(), ms.end());
  std::printf("crash capture with 300 project folders: median %.1f ms, best %.1f ms (%zu runs)\n",
              ms[ms.size() / 2], ms.front(), ms.size());
  return 0;
}
