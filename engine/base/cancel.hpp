#pragma once
// The waitable cancel token shared between the request that asks a long operation to stop and the
// operation itself, plus the callback types long operations take for their log and progress.
//
// A token is a cheap handle: copies share one state, so the job keeps a copy and the cancel
// request flips it for everyone. Long operations check it between steps and raise
// kestrio::base::Cancelled, keeping what is already done.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace kestrio::base {

using LogFn = std::function<void(const std::string& line)>;
using ProgressFn = std::function<void(double fraction)>;
using StageProgressFn = std::function<void(const std::string& stage, double fraction)>;

class CancelToken {
 public:
  // A new token that is not cancelled.
  CancelToken();

  // Marks the token cancelled (once; later calls do nothing), wakes every waiter and runs the
  // registered callbacks on the calling thread.
  void cancel();
  bool cancelled() const;
  // Waits up to `timeout`; true as soon as the token is cancelled (at once when it already is).
  bool wait_for(std::chrono::milliseconds timeout) const;
  // Throws Cancelled when the token is cancelled.
  void check() const;

  // Registers `fn` to run once when the token is cancelled; it runs at once, on this thread, when
  // the token already is (and 0 is returned). Callbacks must be quick and must not throw (an
  // exception from one is dropped so that the cancel request itself never fails).
  std::size_t on_cancel(std::function<void()> fn) const;
  // Unregisters a callback. When the callback is running on another thread at this moment, waits
  // until it has returned, so whatever it touches may be freed afterwards.
  void remove(std::size_t id) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace kestrio::base
