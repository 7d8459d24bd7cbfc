#include "base/threads.hpp"

#include "base/errors.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>

namespace kestrio::base {
namespace {

TEST(Threads, KeepsLongLogicalNameAndRoutesEscapingErrorsToHook) {
  std::promise<std::pair<std::string, std::string>> seen;
  set_thread_crash_hook([&](const std::string& name, std::exception_ptr e) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      seen.set_value({name, ex.what()});
    }
  });
  std::string inside;
  auto t = start_thread("a-very-long-thread-name-indeed", [&] {
    inside = current_thread_name();
    throw std::runtime_error("boom");
  });
  t.join();
  auto [name, what] = seen.get_future().get();
  EXPECT_EQ(inside, "a-very-long-thread-name-indeed");
  EXPECT_EQ(name, "a-very-long-thread-name-indeed");
  EXPECT_EQ(what, "boom");
  set_thread_crash_hook({});
}

// Recurses until the thread's stack is gone; the array keeps each frame from being folded away,
// and the never-false test keeps the compiler from calling the recursion endless.
volatile int bottom = -1;
[[gnu::noinline]] int overflow(int depth) {
  volatile char frame[1024];
  frame[0] = static_cast<char>(depth);
  if (depth == bottom) return 0;
  return overflow(depth + 1) + frame[0];
}

TEST(ThreadsDeathTest, AStackOverflowOnAWorkerLeavesACrashNote) {
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  EXPECT_DEATH(
      {
        install_fatal_handlers();
        auto t = start_thread("deep-worker", [] { static_cast<void>(overflow(0)); });
        t.join();
      },
      "Fatal engine error: signal 11 \\(SIGSEGV\\)");
}

TEST(Threads, MainThreadIsNamedMain) { EXPECT_EQ(current_thread_name(), "main"); }

}  // namespace
}  // namespace kestrio::base
