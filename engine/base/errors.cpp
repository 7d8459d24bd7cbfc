// Boost.Stacktrace collects the return addresses; gcc's libbacktrace (linked statically) turns
// them into files, lines and functions from the program's own debug information, inlined calls
// included, without starting another program. One libbacktrace state serves every thread: Boost's
// own resolver keeps one per thread, which would read the debug information again (and keep it)
// on every request thread that reports a failure.
#include "base/errors.hpp"

#include "base/text.hpp"

#include <backtrace.h>
#include <cxxabi.h>
#include <signal.h>
#include <unistd.h>

#include <boost/stacktrace/stacktrace.hpp>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <typeinfo>
#include <vector>

namespace kestrio::base {

namespace detail {
struct CallStack {
  boost::stacktrace::stacktrace frames;
};
}  // namespace detail

namespace {

// How many frames an error notes: the innermost ones, where the fault is.
constexpr std::size_t kMaxFrames = 64;

std::string demangle(const char* mangled);

backtrace_state* resolver() {
  static backtrace_state* const state =
      ::backtrace_create_state(nullptr, /*threaded=*/1, [](void*, const char*, int) {}, nullptr);
  return state;
}

struct SourceFrame {
  std::string file;
  int line = 0;
  std::string function;
};

// The source frames at `pc`, innermost (inlined) first; the symbol's name alone when the program
// carries no line information there.
std::vector<SourceFrame> resolve(std::uintptr_t pc) {
  std::vector<SourceFrame> out;
  backtrace_state* state = resolver();
  if (state == nullptr) return out;
  ::backtrace_pcinfo(
      state, pc,
      [](void* data, std::uintptr_t, const char* file, int line, const char* function) -> int {
        static_cast<std::vector<SourceFrame>*>(data)->push_back(
            {file ? file : "", line, function ? demangle(function) : ""});
        return 0;
      },
      [](void*, const char*, int) {}, &out);
  std::erase_if(out, [](const SourceFrame& f) { return f.file.empty() && f.function.empty(); });
  // The symbol table names the function that holds `pc` in full ("ns::{anonymous}::f"), where the
  // line information may give the bare name; inlined calls keep the names the latter gives.
  std::string symbol;
  ::backtrace_syminfo(
      state, pc,
      [](void* data, std::uintptr_t, const char* name, std::uintptr_t, std::uintptr_t) {
        if (name) *static_cast<std::string*>(data) = demangle(name);
      },
      [](void*, const char*, int) {}, &symbol);
  if (out.empty() && !symbol.empty()) out.push_back({"", 0, symbol});
  if (!symbol.empty()) out.back().function = symbol;
  return out;
}

// The source tree's root as the debug information names it, found from this file's own entry, so
// frames can name files relative to it ("engine/server/dispatch.cpp") whatever folder the engine
// was built in. Empty when the program carries no line information.
std::string source_root() {
  const auto here = resolve(reinterpret_cast<std::uintptr_t>(&source_root));
  if (here.empty()) return "";
  const std::string self = std::filesystem::path(here.back().file).lexically_normal().generic_string();
  const std::string tail = "engine/base/errors.cpp";
  return self.ends_with(tail) ? self.substr(0, self.size() - tail.size()) : "";
}

std::string relative_source(const char* file) {
  static const std::string root = source_root();
  if (file == nullptr || *file == '\0') return "";
  std::string text = std::filesystem::path(file).lexically_normal().generic_string();
  if (!root.empty() && text.starts_with(root)) return text.erase(0, root.size());
  // Files of the system and its libraries are named by their base name: their folders say
  // nothing about the fault and only lengthen the trace.
  const std::size_t slash = text.rfind('/');
  return slash == std::string::npos ? text : text.substr(slash + 1);
}

// A function's name without its argument lists and blanks, so that a frame line stays one word
// after "in": "kestrio::server::Dispatcher::handle".
std::string short_function(std::string name) {
  const std::string anon = "(anonymous namespace)";
  for (std::size_t at; (at = name.find(anon)) != std::string::npos;) name.replace(at, anon.size(), "{anonymous}");
  // A template function's name starts with its return type: "bool ns::f<int>(...)".
  int angle = 0;
  std::size_t cut = 0;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (c == '<') ++angle;
    if (c == '>' && angle > 0) --angle;
    if (c == '(' && angle == 0) break;
    if (c == ' ' && angle == 0) cut = i + 1;
  }
  name.erase(0, cut);
  std::string out;
  int depth = 0;
  for (char c : name) {
    if (c == '(') {
      ++depth;
    } else if (c == ')') {
      if (depth > 0) --depth;
    } else if (depth == 0 && c != ' ') {
      out += c;
    }
  }
  if (out.ends_with("const") && out.size() > 5 && out[out.size() - 6] != ':') out.resize(out.size() - 5);
  // Template arguments make names of library code hundreds of characters long: "f<>" says enough.
  if (out.find("operator") == std::string::npos) {
    std::string plain;
    int angle_depth = 0;
    for (char c : out) {
      if (c == '<') {
        if (angle_depth++ == 0) plain += c;
      } else if (c == '>') {
        if (angle_depth > 0 && --angle_depth == 0) plain += c;
      } else if (angle_depth == 0) {
        plain += c;
      }
    }
    out = plain;
  }
  if (out.size() > 200) out.resize(200);
  return out.empty() ? "??" : out;
}

// The frames, outermost first, without the frames of the error machinery itself.
std::string format_frames(const boost::stacktrace::stacktrace& st) {
  std::vector<std::string> lines;  // innermost first
  bool inner = true;               // still inside the frames that made the error
  for (const auto& frame : st) {
    if (frame.empty()) continue;
    // A return address points just past its call; one byte back lies within the call itself.
    const auto pc = reinterpret_cast<std::uintptr_t>(frame.address()) - 1;
    for (const SourceFrame& f : resolve(pc)) {
      const std::string file = relative_source(f.file.c_str());
      if (inner && (file.ends_with("base/errors.cpp") || file.ends_with("base/errors.hpp") ||
                    file.starts_with("stacktrace") || f.function.starts_with("boost::stacktrace"))) {
        continue;
      }
      inner = false;
      lines.push_back("  File \"" + (file.empty() ? std::string("<unknown>") : file) + "\", line " +
                      std::to_string(file.empty() ? 0 : f.line) + ", in " + short_function(f.function));
    }
  }
  std::string out;
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) out += *it + "\n";
  return out;
}

std::string demangle(const char* mangled) {
  int status = 0;
  char* text = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string out = (status == 0 && text) ? text : mangled;
  std::free(text);
  return out;
}

// "ns::inner::Name<ns::T>" -> "Name<ns::T>": namespaces go, template arguments stay.
std::string without_namespace(const std::string& name) {
  const std::size_t angle = name.find('<');
  const std::string head = name.substr(0, angle);
  const std::size_t colon = head.rfind("::");
  return colon == std::string::npos ? name : name.substr(colon + 2);
}

std::string last_line(const std::string& type, const std::string& message) {
  return message.empty() ? type : type + ": " + message;
}

constexpr const char* kHeader = "Traceback (most recent call last):\n";
constexpr const char* kCause = "\nThe above exception was the direct cause of the following exception:\n\n";

std::string describe_into(std::exception_ptr error, ErrorDetails& out, int depth) {
  std::string frames;
  const std::nested_exception* nested = nullptr;
  try {
    std::rethrow_exception(error);
  } catch (const Error& e) {
    out.type = without_namespace(demangle(typeid(e).name()));
    out.message = e.what();
    frames = e.stack_lines();
    nested = dynamic_cast<const std::nested_exception*>(&e);
  } catch (const std::exception& e) {
    out.type = without_namespace(demangle(typeid(e).name()));
    out.message = e.what();
    nested = dynamic_cast<const std::nested_exception*>(&e);
  } catch (...) {
    const std::type_info* t = abi::__cxa_current_exception_type();
    out.type = t ? without_namespace(demangle(t->name())) : "unknown";
  }
  std::string text;
  if (nested && nested->nested_ptr() && depth < 8) {
    ErrorDetails cause;
    text = describe_into(nested->nested_ptr(), cause, depth + 1) + kCause;
  }
  return text + kHeader + frames + last_line(out.type, out.message);
}

// Writes without allocating or locking, for the fatal paths.
void write_stderr(const std::string& text) {
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    const ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n <= 0) return;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

std::atomic<bool> dying{false};

void on_terminate() noexcept {
  if (dying.exchange(true)) std::_Exit(134);
  std::string text;
  try {
    if (const std::exception_ptr e = std::current_exception()) {
      ErrorDetails d = describe_error(e);
      // No handler was found, so nothing was unwound: the stack here still shows the throw.
      if (d.traceback.find("  File \"") == std::string::npos) d.traceback = traceback_here(d.type, d.message, 1);
      text = std::string(FATAL_BANNER) + ": an uncaught " + last_line(d.type, d.message) + "\n" + d.traceback + "\n";
    } else {
      text = std::string(FATAL_BANNER) + ": std::terminate was called\n" +
             traceback_here("TerminateError", "std::terminate was called without an exception.", 1) + "\n";
    }
  } catch (...) {
    text = std::string(FATAL_BANNER) + ": std::terminate was called\n";
  }
  write_stderr(text);
  ::signal(SIGABRT, SIG_DFL);
  std::abort();
}

struct FatalSignal {
  int number;
  const char* name;
  const char* type;
};
constexpr FatalSignal kFatalSignals[] = {
    {SIGSEGV, "SIGSEGV", "SegmentationFault"}, {SIGBUS, "SIGBUS", "BusError"},
    {SIGFPE, "SIGFPE", "FloatingPointError"},  {SIGILL, "SIGILL", "IllegalInstructionFault"},
    {SIGABRT, "SIGABRT", "AbortError"},
};

void on_fatal_signal(int number) {
  if (!dying.exchange(true)) {
    // The frames above this handler are the kernel's signal trampoline and then the code that
    // faulted; the trampoline is left out. Reading the stack is not safe in a signal handler; should it hang, the alarm ends the
    // process instead of leaving it stuck.
    ::alarm(10);
    for (const auto& s : kFatalSignals) {
      if (s.number != number) continue;
      const std::string what = "The engine received signal " + std::to_string(number) + " (" + s.name + ").";
      write_stderr(std::string(FATAL_BANNER) + ": signal " + std::to_string(number) + " (" + s.name + ")\n" +
                   traceback_here(s.type, what, 2) + "\n");
    }
  }
  // The handler was installed with SA_RESETHAND: raising again ends the process as the signal would.
  ::raise(number);
}

}  // namespace

Error::Error(const std::string& sentence) : std::runtime_error(sentence) {
  try {
    stack_ = std::make_shared<const detail::CallStack>(detail::CallStack{boost::stacktrace::stacktrace(0, kMaxFrames)});
  } catch (...) {
    // An error without its stack is still the error.
  }
}

std::string Error::stack_lines() const {
  if (!stack_) return "";
  try {
    return format_frames(stack_->frames);
  } catch (...) {
    return "";
  }
}

Failure classify_failure(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const PermissionError&) {
    return Failure::refused;
  } catch (const Error& e) {
    return e.expected() ? Failure::expected : Failure::unexpected;
  } catch (const abi::__forced_unwind&) {
    throw;
  } catch (...) {
    return Failure::unexpected;
  }
}

ErrorDetails describe_error(std::exception_ptr error) {
  ErrorDetails out;
  if (!error) return out;
  try {
    out.traceback = describe_into(error, out, 0);
  } catch (...) {
    out.traceback = kHeader + last_line(out.type, out.message);
  }
  return out;
}

std::string traceback_here(const std::string& type, const std::string& message, int skip) {
  std::string frames;
  try {
    frames = format_frames(boost::stacktrace::stacktrace(static_cast<std::size_t>(skip) + 1, kMaxFrames));
  } catch (...) {
  }
  return kHeader + frames + last_line(type, message);
}

void install_fatal_handlers() {
  // The debug information is read on the first traceback, not here: reading it costs the start
  // (and so the handshake) several tenths of a second that an engine which never fails never
  // needs back. A fatal signal that comes first reads it inside the handler, under the alarm.
  std::set_terminate(on_terminate);
  // A stack overflow leaves no room to run the handler on the thread's own stack.
  static char alt_stack[256 * 1024];
  stack_t ss{};
  ss.ss_sp = alt_stack;
  ss.ss_size = sizeof alt_stack;
  ::sigaltstack(&ss, nullptr);
  for (const auto& s : kFatalSignals) {
    struct sigaction sa {};
    sa.sa_handler = on_fatal_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESETHAND | SA_ONSTACK;
    ::sigaction(s.number, &sa, nullptr);
  }
}

KeyError::KeyError(const std::string& key)
    : Error("Missing or unknown: " + base::quoted_text(key)), key_(key) {}

}  // namespace kestrio::base
