#pragma once
// Sets (or, given std::nullopt, unsets) one environment variable for the life of the object and
// puts back what was there before.
#include <optional>
#include <string>

namespace kestrio::testing {

class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

}  // namespace kestrio::testing
