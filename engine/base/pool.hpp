#pragma once
// A fixed set of named worker threads that run submitted jobs in submission order. Each job's
// result (or its exception) comes back through a future, so a caller can wait for it with a
// time-out and leave it running when the time is up.
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace kestrio::base {

class ThreadPool {
 public:
  // `threads` workers named "<prefix>-1", "<prefix>-2" ... (at least one).
  ThreadPool(const std::string& prefix, int threads);
  // Drops the jobs that have not started (their futures report a broken promise) and waits for
  // the running ones.
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  template <class F>
  std::future<std::invoke_result_t<F>> submit(F&& fn) {
    using R = std::invoke_result_t<F>;
    auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(fn));
    std::future<R> out = task->get_future();
    push([task] { (*task)(); });
    return out;
  }

  // Drops the jobs that have not started yet.
  void drop_pending();

 private:
  void push(std::function<void()> job);
  void work();

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace kestrio::base
