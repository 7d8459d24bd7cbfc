#pragma once
// A replaceable clock with, per name, the time until which that name is left alone: the LLM layer
// keeps one for providers that are down and one for Gemini models that are busy.
#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace kestrio::providers::llm {

class UntilTimes {
 public:
  // Replaces the clock (seconds); an empty function goes back to the steady clock.
  void set_clock(std::function<double()> clock);
  // The replaceable clock's time, else seconds on the steady clock.
  double now() const;
  void set(const std::string& name, double until);
  void erase(const std::string& name);
  // The time `name` is left alone until; 0 when none is set.
  double until(const std::string& name) const;
  void clear();

 private:
  mutable std::mutex lock_;
  std::function<double()> clock_;
  std::map<std::string, double> until_;
};

}  // namespace kestrio::providers::llm
