#include "core/memguard.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/errors.hpp"
#include "core/diag.hpp"
#include "support/env.hpp"
#include "support/temp_dir.hpp"

namespace kestrio::core::memguard {
namespace {

using testing::ScopedEnv;

double now() { return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count(); }

TEST(MemGuard, OverrideGradesPressureWithStrictLimits) {
  struct Case {
    const char* value;
    const char* pressure;
  };
  const Case cases[] = {{"0.05", "critical"}, {"0.08", "tight"}, {" 0.19 ", "tight"}, {"0.2", "ok"}, {"1.5", "ok"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    ScopedEnv env("PRAMBLE_MEMORY_AVAILABLE", c.value);
    EXPECT_EQ(pressure(), c.pressure);
  }
  ScopedEnv big("PRAMBLE_MEMORY_AVAILABLE", "1.5");
  EXPECT_EQ(available(), 1.5);
  ScopedEnv bad("PRAMBLE_MEMORY_AVAILABLE", "lots");
  EXPECT_THROW(pressure(), base::ValueError);
}

TEST(MemGuard, EmptyOverrideReadsTheSystem) {
  ScopedEnv env("PRAMBLE_MEMORY_AVAILABLE", "");
  const double share = available();
  EXPECT_GE(share, 0.0);
  EXPECT_LE(share, 1.0);
}

TEST(MemGuard, RoomForCountsGibibytesOfInstalledMemory) {
  ScopedEnv env("PRAMBLE_MEMORY_AVAILABLE", "0.5");
  const double installed_gib = static_cast<double>(available_bytes()) * 2 / 1073741824.0;
  EXPECT_TRUE(room_for(installed_gib / 2 - 0.01));
  EXPECT_FALSE(room_for(installed_gib / 2 + 0.01));
}

// A model stand-in: last use and how often it was unloaded.
struct Holder {
  double used = 0;
  int unloads = 0;
  bool fail = false;
  void add(const std::string& name) {
    register_model(name, [this] { return used; }, [this] {
      if (fail) throw std::runtime_error("busy");
      ++unloads;
      used = 0;
    });
  }
};

TEST(MemGuard, UnloadIdleKeepsFreshAndUnloadedModels) {
  ScopedEnv env("PRAMBLE_MEMORY_AVAILABLE", "0.5");
  Holder fresh, idle, unloaded, failing;
  fresh.add("memtest fresh");
  idle.add("memtest idle");
  unloaded.add("memtest unloaded");
  failing.add("memtest failing");
  failing.fail = true;
  fresh.used = now() - 100;
  idle.used = now() - 400;
  failing.used = now() - 400;
  const auto names = unload_idle();
  EXPECT_EQ(names, std::vector<std::string>{"memtest idle"});
  EXPECT_EQ(fresh.unloads, 0);
  EXPECT_EQ(idle.unloads, 1);
  EXPECT_EQ(unloaded.unloads, 0);
  // Tight memory lowers a long limit to 30 s but keeps a shorter one.
  ScopedEnv tight("PRAMBLE_MEMORY_AVAILABLE", "0.1");
  fresh.used = now() - 31;
  EXPECT_TRUE(unload_idle(10).size() == 1);
  fresh.used = now() - 31;
  EXPECT_EQ(unload_idle(300), std::vector<std::string>{"memtest fresh"});
  for (const char* name : {"memtest fresh", "memtest idle", "memtest unloaded", "memtest failing"}) {
    register_model(name, [] { return 0.0; }, [] {});  // the holders above go out of scope
  }
}

TEST(MemGuard, RegisteringANameAgainReplacesItInPlace) {
  register_model("memtest first", [] { return 0.0; }, [] {});
  register_model("memtest second", [] { return 0.0; }, [] {});
  int calls = 0;
  register_model("memtest first", [] { return 1.0; }, [&calls] { ++calls; });
  auto names = detail::registered();
  auto first = std::find(names.begin(), names.end(), "memtest first");
  auto second = std::find(names.begin(), names.end(), "memtest second");
  ASSERT_NE(first, names.end());
  EXPECT_LT(first, second);
  EXPECT_EQ(std::count(names.begin(), names.end(), "memtest first"), 1);
  ScopedEnv env("PRAMBLE_MEMORY_AVAILABLE", "0.5");
  unload_idle(0);
  EXPECT_EQ(calls, 1);
  register_model("memtest first", [] { return 0.0; }, [] {});
}

TEST(MemGuard, WorkersDropToOneWhileMemoryIsShort) {
  std::vector<std::string> lines;
  auto log = [&](const std::string& l) { lines.push_back(l); };
  {
    ScopedEnv env("PRAMBLE_MEMORY_AVAILABLE", "0.1");
    EXPECT_EQ(workers(1, log), 1);
    EXPECT_EQ(workers(0, log), 0);
    EXPECT_TRUE(lines.empty());
    EXPECT_EQ(workers(4, log), 1);
  }
  {
    ScopedEnv env("PRAMBLE_MEMORY_AVAILABLE", "0.01");
    EXPECT_EQ(workers(4, log), 1);
  }
  {
    ScopedEnv env("PRAMBLE_MEMORY_AVAILABLE", "0.5");
    EXPECT_EQ(workers(4, log), 4);
  }
  EXPECT_EQ(lines, (std::vector<std::string>{"Memory is tight: rendering one piece at a time for now",
                                             "Memory is critical: rendering one piece at a time for now"}));
}

TEST(MemGuard, WaitForRoomPausesOnlyWhileCritical) {
  std::vector<std::string> lines, notes;
  auto log = [&](const std::string& l) { lines.push_back(l); };
  auto note = [&](const std::string& l) { notes.push_back(l); };
  {
    ScopedEnv tight("PRAMBLE_MEMORY_AVAILABLE", "0.1");
    Holder h;
    h.add("memtest wait");
    h.used = now() - 1;
    EXPECT_EQ(wait_for_room(log), 0);
    EXPECT_EQ(h.unloads, 0);
    EXPECT_TRUE(lines.empty());
    register_model("memtest wait", [] { return 0.0; }, [] {});
  }
  {
    // Critical until the idle models are dropped: no pause, no line.
    ScopedEnv critical("PRAMBLE_MEMORY_AVAILABLE", "0.01");
    register_model("memtest frees", [] { return 1.0; }, [] { setenv("PRAMBLE_MEMORY_AVAILABLE", "0.5", 1); });
    EXPECT_EQ(wait_for_room(log), 0);
    EXPECT_TRUE(lines.empty());
    register_model("memtest frees", [] { return 0.0; }, [] {});
  }
  {
    // Still critical, the job's cancel already set: the pause is logged, noted in the diagnostics
    // log, and ends at once.
    testing::TempDir data;
    ScopedEnv data_env("PRAMBLE_DATA", data.path().string());
    ScopedEnv critical("PRAMBLE_MEMORY_AVAILABLE", "0.06");
    base::CancelToken cancel;
    cancel.cancel();
    const double waited = wait_for_room(log, &cancel, 10.0, note);
    EXPECT_LT(waited, 1.0);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0],
              "Paused: this computer is low on memory. The build continues on its own when there's room (closing "
              "other apps or browser tabs helps).");
    EXPECT_EQ(lines[1], "Memory freed up after 0 s; continuing");
    EXPECT_EQ(notes, std::vector<std::string>{lines[0]});
    const auto entries = diag::recent(5);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0]["where"], "memory pause");
    EXPECT_EQ(entries[0]["level"], "warning");
    EXPECT_EQ(entries[0]["message"], "paused at 6% memory available");

    // Without a log callback nothing is logged, but the pause is still noted.
    lines.clear();
    wait_for_room({}, &cancel);
    EXPECT_TRUE(lines.empty());
    EXPECT_EQ(diag::recent(5).size(), 2u);
  }
}

}  // namespace
}  // namespace kestrio::core::memguard
