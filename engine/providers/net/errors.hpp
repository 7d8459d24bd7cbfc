#pragma once
// The provider errors: every failure of an outside or local service reaches the rest of the engine
// as one of these kinds. The kind tells a caller what happened (send again? fix the key? top up?
// rest the source?) without reading words; the text tells the customer, and is shown exactly as
// given. An error made from an HTTP answer also carries the answer's status.
//
// They are expected failures: the HTTP dispatcher answers them 400 with their text and the job
// runner fails the job with the text, without a report number.
#include <optional>
#include <string>

#include "base/errors.hpp"

namespace kestrio::providers::net {

class ProviderError : public base::RuntimeError {
 public:
  using base::RuntimeError::RuntimeError;
  const char* kind() const noexcept override { return "ProviderError"; }
  bool expected() const noexcept override { return true; }
  // Throws this error as its own kind (for code that holds it through a base pointer).
  [[noreturn]] virtual void raise() const { throw *this; }
  // The HTTP status of the answer the error was made from; none for every other error.
  std::optional<int> status;
};

// The key is missing, wrong, revoked, or lacks access.
class AuthError : public ProviderError {
 public:
  using ProviderError::ProviderError;
  const char* kind() const noexcept override { return "AuthError"; }
  [[noreturn]] void raise() const override { throw *this; }
};

// Too many requests right now; the service may say how long to wait (0 means at once).
class RateLimited : public ProviderError {
 public:
  explicit RateLimited(const std::string& message, std::optional<double> retry_after = std::nullopt)
      : ProviderError(message), retry_after(retry_after) {}
  const char* kind() const noexcept override { return "RateLimited"; }
  [[noreturn]] void raise() const override { throw *this; }
  std::optional<double> retry_after;
};

// Out of credits or of a daily or monthly allowance.
class QuotaExceeded : public ProviderError {
 public:
  using ProviderError::ProviderError;
  const char* kind() const noexcept override { return "QuotaExceeded"; }
  [[noreturn]] void raise() const override { throw *this; }
};

class NotFound : public ProviderError {
 public:
  using ProviderError::ProviderError;
  const char* kind() const noexcept override { return "NotFound"; }
  [[noreturn]] void raise() const override { throw *this; }
};

// The service refused the request as made; also an address that is not a web address.
class BadRequest : public ProviderError {
 public:
  using ProviderError::ProviderError;
  const char* kind() const noexcept override { return "BadRequest"; }
  [[noreturn]] void raise() const override { throw *this; }
};

// Down, overloaded, unreachable or too slow; usually temporary.
class Unavailable : public ProviderError {
 public:
  using ProviderError::ProviderError;
  const char* kind() const noexcept override { return "Unavailable"; }
  [[noreturn]] void raise() const override { throw *this; }
};

// A site's bot protection turned the request away; trying again soon does not help.
class Blocked : public Unavailable {
 public:
  using Unavailable::Unavailable;
  const char* kind() const noexcept override { return "Blocked"; }
  [[noreturn]] void raise() const override { throw *this; }
};

// The answer can't be read (the service may have changed its format).
class BadResponse : public ProviderError {
 public:
  using ProviderError::ProviderError;
  const char* kind() const noexcept override { return "BadResponse"; }
  [[noreturn]] void raise() const override { throw *this; }
};

// An answer or a file passed its byte cap.
class TooLarge : public ProviderError {
 public:
  using ProviderError::ProviderError;
  const char* kind() const noexcept override { return "TooLarge"; }
  [[noreturn]] void raise() const override { throw *this; }
};

// The caller's cancel token was set while the network layer waited or was about to send. A
// provider error like the others, not the engine's job cancellation (base::Cancelled).
class Cancelled : public ProviderError {
 public:
  explicit Cancelled(const std::string& message = "Cancelled.") : ProviderError(message) {}
  const char* kind() const noexcept override { return "Cancelled"; }
  [[noreturn]] void raise() const override { throw *this; }
};

}  // namespace kestrio::providers::net
