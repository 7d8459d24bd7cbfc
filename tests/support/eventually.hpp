#pragma once
// Polling for a condition another thread brings about.
#include <chrono>
#include <functional>

namespace kestrio::testing {

// Polls `pred` every 2 ms until it holds; false when it still does not after `within` (10 seconds
// unless a slow piece of work, such as a whole build, needs longer).
bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds within = std::chrono::seconds(10));

}  // namespace kestrio::testing
