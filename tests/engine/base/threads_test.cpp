#include "base/threads.hpp"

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

TEST(Threads, MainThreadIsNamedMain) { EXPECT_EQ(current_thread_name(), "main"); }

}  // namespace
}  // namespace kestrio::base
