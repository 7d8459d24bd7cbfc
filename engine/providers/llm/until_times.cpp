#include "providers/llm/until_times.hpp"

#include <chrono>
#include <utility>

namespace kestrio::providers::llm {

void UntilTimes::set_clock(std::function<double()> clock) {
  std::lock_guard lock(lock_);
  clock_ = std::move(clock);
}

double UntilTimes::now() const {
  std::function<double()> c;
  {
    std::lock_guard lock(lock_);
    c = clock_;
  }
  if (c) return c();
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void UntilTimes::set(const std::string& name, double until) {
  std::lock_guard lock(lock_);
  until_[name] = until;
}

void UntilTimes::erase(const std::string& name) {
  std::lock_guard lock(lock_);
  until_.erase(name);
}

double UntilTimes::until(const std::string& name) const {
  std::lock_guard lock(lock_);
  const auto it = until_.find(name);
  return it == until_.end() ? 0.0 : it->second;
}

void UntilTimes::clear() {
  std::lock_guard lock(lock_);
  until_.clear();
}

}  // namespace kestrio::providers::llm
