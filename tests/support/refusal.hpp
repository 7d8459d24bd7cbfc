#pragma once
// The sentence an engine error carries, for tests that check how a call refuses.
#include <functional>
#include <string>

#include "base/errors.hpp"

namespace kestrio::testing {

// What `fn` was refused with: the sentence of the engine error it raised, or "(accepted)".
inline std::string refusal(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const base::Error& e) {
    return e.sentence();
  }
  return "(accepted)";
}

}  // namespace kestrio::testing
