#include "platform/memory.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace kestrio::platform {
namespace {

using testing::TempDir;

TEST(Memory, MemTotalComesFromTheFirstLine) {
  TempDir tmp;
  struct Case {
    const char* text;
    std::optional<std::int64_t> bytes;
  };
  const std::vector<Case> cases = {
      {"MemTotal:        8000000 kB\nMemFree: 1 kB\n", 8192000000},
      {"MemTotal:       16384000 kB\n", 16777216000},
      {"MemTotal:\n", std::nullopt},
      {"MemTotal: lots kB\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto file = tmp.write("meminfo", c.text);
    EXPECT_EQ(detail::memory_from_meminfo(file.c_str()), c.bytes);
  }
  EXPECT_EQ(detail::memory_from_meminfo((tmp / "missing").c_str()), std::nullopt);
  EXPECT_GT(installed_memory().value_or(0), 0);
}

TEST(Memory, SystemReadingsBecomeShares) {
  struct Case {
    const char* level;
    std::optional<double> share;
  };
  const Case cases[] = {{"7", 0.07}, {"8\n", 0.08}, {"20", 0.2}, {"150", 1.0}, {"-3", 0.0}, {"", std::nullopt},
                        {"n/a", std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.level);
    EXPECT_EQ(detail::share_from_level(c.level), c.share);
  }
  TempDir dir;
  auto meminfo = dir.write("meminfo", "MemTotal:       16000000 kB\nMemFree:  100 kB\nMemAvailable:    4000000 kB\n");
  EXPECT_DOUBLE_EQ(*detail::share_from_meminfo(meminfo.c_str()), 0.25);
  auto broken = dir.write("broken", "MemTotal: 10 kB\n");
  EXPECT_FALSE(detail::share_from_meminfo(broken.c_str()));
  const auto here = available_memory_share();
  ASSERT_TRUE(here);
  EXPECT_GE(*here, 0.0);
  EXPECT_LE(*here, 1.0);
}

}  // namespace
}  // namespace kestrio::platform
