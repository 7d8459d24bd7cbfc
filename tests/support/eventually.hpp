#pragma once
// Polling for a condition another thread brings about.
#include <functional>

namespace kestrio::testing {

// Polls `pred` every 2 ms until it holds; false when it still does not after 10 seconds.
bool eventually(const std::function<bool()>& pred);

}  // namespace kestrio::testing
