#pragma once
// The engine's error kinds. Every failure the customer may see carries one plain sentence that
// names the fix. classify_failure() below decides how a failure is told; its two users are the
// HTTP dispatcher and the job runner. Module errors derive from the kind their meaning names, and
// mark themselves `expected()` when they are an ordinary, explainable failure (a provider
// refusing, a locked script) rather than a fault.
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>

namespace kestrio::base {

namespace detail {
struct CallStack;
}

// C++ keeps no call stack with an exception, so the engine's own errors note theirs when they are
// made: the diagnostics log and crash reports need to say where a fault happened. Noting the stack
// only collects return addresses; turning them into files and functions waits until a report
// asks for it.
class Error : public std::runtime_error {
 public:
  explicit Error(const std::string& sentence);
  // The sentence shown to the customer.
  std::string sentence() const { return what(); }
  // The frames of the stack noted when this error was made, outermost first, one line each in
  // the form `  File "engine/x.cpp", line 12, in kestrio::x::run`. Empty when none was noted.
  std::string stack_lines() const;
  // The class name used where a failure is named to the customer, e.g. "Unexpected problem (X)".
  virtual const char* kind() const noexcept { return "Error"; }
  // True for failures that are the customer's or an outside service's, answered with their
  // sentence; false for faults that get a report number.
  virtual bool expected() const noexcept { return false; }

 private:
  std::shared_ptr<const detail::CallStack> stack_;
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

// How a failure is to be told: the customer's to read (its sentence), refused access (its sentence,
// answered 403 over HTTP), or a fault that gets a report number.
enum class Failure { expected, refused, unexpected };

// The one rule for telling the customer's failures from faults, used by the HTTP dispatcher and
// the job runner alike: an engine error says itself whether it is expected (`expected()`), a
// PermissionError is refused access, and anything from outside the engine is unexpected. A
// thread being torn down (abi::__forced_unwind) is passed on, never classified.
Failure classify_failure(std::exception_ptr error);

// What the diagnostics log and crash reports say about one failure.
struct ErrorDetails {
  std::string type;       // the class name without namespaces: "RuntimeError", "out_of_range"
  std::string message;    // the error's text
  std::string traceback;  // the text block below
};

// Describes any exception. The traceback is the block that the crash reports read back:
//
//   Traceback (most recent call last):
//     File "engine/server/dispatch.cpp", line 211, in kestrio::server::Dispatcher::handle
//     File "engine/core/x.cpp", line 40, in kestrio::core::x::run
//   RuntimeError: disk on fire
//
// An error nested with std::throw_with_nested comes first, each block followed by a line saying
// that it caused the next. Exceptions from outside the engine carry no stack: their block holds
// the header and the last line only. Never throws for an exception it is given.
ErrorDetails describe_error(std::exception_ptr error);

// The traceback block of the calling thread's current stack, ending in "type: message". Used where
// the process is about to die and no exception carries a stack.
std::string traceback_here(const std::string& type, const std::string& message, int skip = 0);

// The line written before the traceback when the engine dies of a fatal error; the crash-note
// reader of the next start recognises it.
inline constexpr const char* FATAL_BANNER = "Fatal engine error";

// Makes a dying engine leave its story on stderr, where the desktop program keeps the last lines
// for the next start: std::terminate (an exception nobody caught) and the fatal signals (SIGSEGV,
// SIGBUS, SIGFPE, SIGILL, SIGABRT) write FATAL_BANNER, a traceback block and a last line
// "Type: message", then the process ends as it would have. Call once, early in main.
void install_fatal_handlers();

}  // namespace kestrio::base
