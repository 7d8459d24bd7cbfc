#pragma once
// The script writer's shared base: the script lock. Approving (locking) the script is what lets a
// build start; a locked script refuses changes until it is unlocked. The writing operations that
// work with the customer's language model build on this module.
#include "base/errors.hpp"
#include "durvex/script.hpp"

namespace kestrio::durvex::writer {

// A change to an approved script. An expected failure: a request is answered 400 with the
// sentence, a job fails with it and gets no report number.
class ScriptLocked : public base::RuntimeError {
 public:
  using base::RuntimeError::RuntimeError;
  const char* kind() const noexcept override { return "ScriptLocked"; }
  bool expected() const noexcept override { return true; }
};

// ScriptLocked "The script is locked for building. Unlock it to make changes." for a locked script.
void require_unlocked(const script::Script& sc);
// Approves the script for building; ValueError "The script has no narration." without beats.
script::Script& lock(script::Script& sc);
// Takes the approval back.
script::Script& unlock(script::Script& sc);

}  // namespace kestrio::durvex::writer
