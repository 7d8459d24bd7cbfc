#include "base/pool.hpp"

#include "base/threads.hpp"

namespace kestrio::base {

ThreadPool::ThreadPool(const std::string& prefix, int threads) {
  const int n = threads < 1 ? 1 : threads;
  threads_.reserve(static_cast<std::size_t>(n));
  for (int i = 1; i <= n; ++i) threads_.push_back(start_thread(prefix + "-" + std::to_string(i), [this] { work(); }));
}

ThreadPool::~ThreadPool() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard hold(mutex_);
    stopping_ = true;
    dropped.swap(jobs_);
  }
  ready_.notify_all();
  for (std::thread& t : threads_) {
    if (t.joinable()) t.join();
  }
  // `dropped` goes out of scope here, outside the lock: its futures see a broken promise.
}

void ThreadPool::drop_pending() {
  std::deque<std::function<void()>> dropped;
  std::lock_guard hold(mutex_);
  dropped.swap(jobs_);
}

void ThreadPool::push(std::function<void()> job) {
  {
    std::lock_guard hold(mutex_);
    jobs_.push_back(std::move(job));
  }
  ready_.notify_one();
}

void ThreadPool::work() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock hold(mutex_);
      ready_.wait(hold, [this] { return stopping_ || !jobs_.empty(); });
      if (jobs_.empty()) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    job();  // a packaged task keeps its own exception in its future
  }
}

}  // namespace kestrio::base
