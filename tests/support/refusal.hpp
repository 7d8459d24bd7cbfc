#pragma once
// The sentence an engine error carries, for tests that check how a call refuses.
#include <functional>
#include <string>

#include "base/errors.hpp"

namespace kestrio::testing {

// What `fn` was refused with: the sentence of the error of kind E (any engine error unless named)
// it raised, or `accepted` when it returned. An error of another kind passes through, so a test
// that expects one kind of refusal fails on another.
template <class E = base::Error>
std::string refusal(const std::function<void()>& fn, const std::string& accepted = "(accepted)") {
  try {
    fn();
  } catch (const E& e) {
    return e.sentence();
  }
  return accepted;
}

}  // namespace kestrio::testing
