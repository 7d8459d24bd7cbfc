#pragma once
// The engine's error kinds. Every failure the customer may see carries one plain sentence that
// names the fix. Two places classify failures: the HTTP dispatcher and the job runner. Module
// errors derive from the kind their meaning names, and mark themselves `expected()` when they are
// an ordinary, explainable failure (a provider refusing, a locked script) rather than a fault.
#include <stdexcept>
#include <string>

namespace kestrio::base {

class Error : public std::runtime_error {
 public:
  explicit Error(const std::string& sentence) : std::runtime_error(sentence) {}
  // The sentence shown to the customer.
  std::string sentence() const { return what(); }
  // The class name used where a failure is named to the customer, e.g. "Unexpected problem (X)".
  virtual const char* kind() const noexcept { return "Error"; }
  // True for failures that are the customer's or an outside service's, answered with their
  // sentence; false for faults that get a report number.
  virtual bool expected() const noexcept { return false; }
};

// A plain mistake of the customer: a bad value.
class ValueError : public Error {
 public:
  using Error::Error;
  const char* kind() const noexcept override { return "ValueError"; }
  bool expected() const noexcept override { return true; }
};

// A missing or unknown key. The sentence is "Missing or unknown: 'key'".
class KeyError : public Error {
 public:
  explicit KeyError(const std::string& key);
  const std::string& key() const noexcept { return key_; }
  // The key written as a quoted literal: 'dir', or "it's" when the key holds a single quote.
  static std::string quoted(const std::string& key);
  const char* kind() const noexcept override { return "KeyError"; }
  bool expected() const noexcept override { return true; }

 private:
  std::string key_;
};

// Access refused (answered 403 over HTTP).
class PermissionError : public Error {
 public:
  using Error::Error;
  const char* kind() const noexcept override { return "PermissionError"; }
  bool expected() const noexcept override { return true; }
};

class FileExistsError : public Error {
 public:
  using Error::Error;
  const char* kind() const noexcept override { return "FileExistsError"; }
  bool expected() const noexcept override { return true; }
};

// A fault of the engine or its environment; unexpected unless a subclass says otherwise.
class RuntimeError : public Error {
 public:
  using Error::Error;
  const char* kind() const noexcept override { return "RuntimeError"; }
};

// Raised by long work that was asked to stop; what was done before stays done.
class Cancelled : public Error {
 public:
  explicit Cancelled(const std::string& sentence = "Cancelled.") : Error(sentence) {}
  const char* kind() const noexcept override { return "Cancelled"; }
  bool expected() const noexcept override { return true; }
};

}  // namespace kestrio::base
