#include "base/cancel.hpp"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "base/errors.hpp"

namespace kestrio::base {

struct CancelToken::State {
  std::mutex mutex;
  std::condition_variable changed;
  bool cancelled = false;
  std::size_t next_id = 1;
  std::map<std::size_t, std::function<void()>> callbacks;
  // The callback being run by cancel() right now (0 when none) and the thread running it.
  std::size_t running = 0;
  std::thread::id running_on;
};

CancelToken::CancelToken() : state_(std::make_shared<State>()) {}

void CancelToken::cancel() {
  State& s = *state_;
  std::unique_lock lock(s.mutex);
  if (s.cancelled) return;
  s.cancelled = true;
  s.changed.notify_all();
  // Callbacks run outside the lock so that one may call remove() or cancelled() itself; each is
  // taken out of the table just before it runs, so remove() of a later one still prevents it.
  std::vector<std::size_t> ids;
  for (const auto& entry : s.callbacks) ids.push_back(entry.first);
  for (std::size_t id : ids) {
    auto it = s.callbacks.find(id);
    if (it == s.callbacks.end()) continue;
    std::function<void()> fn = std::move(it->second);
    s.callbacks.erase(it);
    s.running = id;
    s.running_on = std::this_thread::get_id();
    lock.unlock();
    try {
      fn();
    } catch (...) {
      // A failing callback must not turn the cancel request itself into a failure.
    }
    lock.lock();
    s.running = 0;
    s.changed.notify_all();
  }
}

bool CancelToken::cancelled() const {
  std::lock_guard lock(state_->mutex);
  return state_->cancelled;
}

bool CancelToken::wait_for(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, timeout, [&] { return state_->cancelled; });
}

void CancelToken::check() const {
  if (cancelled()) throw Cancelled();
}

std::size_t CancelToken::on_cancel(std::function<void()> fn) const {
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->cancelled) {
      std::size_t id = state_->next_id++;
      state_->callbacks.emplace(id, std::move(fn));
      return id;
    }
  }
  try {
    fn();
  } catch (...) {
  }
  return 0;
}

void CancelToken::remove(std::size_t id) const {
  if (id == 0) return;
  State& s = *state_;
  std::unique_lock lock(s.mutex);
  s.callbacks.erase(id);
  // A callback removing itself from inside cancel() must not wait for itself.
  s.changed.wait(lock, [&] { return s.running != id || s.running_on == std::this_thread::get_id(); });
}

}  // namespace kestrio::base
