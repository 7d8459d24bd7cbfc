#include "base/cancel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/errors.hpp"
#include "base/threads.hpp"

namespace kestrio::base {
namespace {

using namespace std::chrono_literals;

TEST(CancelToken, CopiesShareOneStateAndWaitersWakeOnCancel) {
  CancelToken token;
  const CancelToken job_copy = token;
  EXPECT_FALSE(job_copy.cancelled());
  EXPECT_NO_THROW(job_copy.check());
  EXPECT_FALSE(job_copy.wait_for(20ms));

  std::atomic<bool> woke{false};
  auto waiter = start_thread("cancel-waiter", [&] { woke = job_copy.wait_for(60s); });
  std::this_thread::sleep_for(50ms);
  auto before = std::chrono::steady_clock::now();
  token.cancel();
  waiter.join();
  EXPECT_TRUE(woke);
  EXPECT_LT(std::chrono::steady_clock::now() - before, 30s);  // woken by the cancel, not the time-out
  EXPECT_TRUE(job_copy.cancelled());
  EXPECT_TRUE(job_copy.wait_for(0ms));
  EXPECT_THROW(job_copy.check(), Cancelled);
}

TEST(CancelToken, CallbacksRunOnceUnlessRemovedAndAtOnceWhenAlreadyCancelled) {
  CancelToken token;
  std::vector<std::string> calls;
  token.on_cancel([&] { calls.push_back("first"); });
  token.on_cancel([] { throw std::runtime_error("a failing callback"); });
  std::size_t removed = token.on_cancel([&] { calls.push_back("removed"); });
  token.on_cancel([&] { calls.push_back("last"); });
  token.remove(removed);

  token.cancel();
  token.cancel();
  EXPECT_EQ(calls, (std::vector<std::string>{"first", "last"}));

  std::size_t late = token.on_cancel([&] { calls.push_back("late"); });
  EXPECT_EQ(late, 0u);
  EXPECT_EQ(calls.back(), "late");
  token.remove(late);
}

TEST(CancelToken, RemoveWaitsForACallbackRunningOnAnotherThread) {
  // The process runner closes the descriptor its callback writes to right after remove(); that is
  // only safe when remove() cannot return while the callback is still running.
  CancelToken token;
  std::atomic<bool> started{false};
  std::atomic<bool> finished{false};
  std::size_t id = token.on_cancel([&] {
    started = true;
    std::this_thread::sleep_for(200ms);
    finished = true;
  });
  auto canceller = start_thread("canceller", [&] { token.cancel(); });
  while (!started) std::this_thread::sleep_for(1ms);
  token.remove(id);
  EXPECT_TRUE(finished);
  canceller.join();
}

TEST(CancelToken, CallbackMayRemoveItself) {
  CancelToken token;
  std::size_t id = 0;
  bool ran = false;
  id = token.on_cancel([&] {
    token.remove(id);
    ran = true;
  });
  token.cancel();
  EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace kestrio::base
