#include "base/threads.hpp"

#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>

#include <cstdio>
#include <mutex>
#include <utility>
#include <vector>

namespace kestrio::base {
namespace {

std::mutex hook_mutex;
ThreadCrashHook crash_hook;

thread_local std::string thread_name;

std::mutex inherit_mutex;
std::vector<ThreadInherit>& inherits() {
  static std::vector<ThreadInherit> all;
  return all;
}

// The first thread to ask is named "main" when no name was given.
struct MainName {
  MainName() { thread_name = "main"; }
};
const MainName main_name;

// Room for the fatal-signal handler of a thread whose own stack has run out: the handler formats
// the traceback there. Mapped, so a thread that never faults never touches the pages.
constexpr std::size_t kSignalStack = 256 * 1024;

// The thread's own alternate signal stack for as long as it runs; a stack overflow on a worker
// then still leaves its crash note. Without one the handler has no stack to run on and the
// process dies silently.
class SignalStack {
 public:
  SignalStack() {
    void* p = ::mmap(nullptr, kSignalStack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return;
    stack_t ss{};
    ss.ss_sp = p;
    ss.ss_size = kSignalStack;
    if (::sigaltstack(&ss, nullptr) != 0) {
      ::munmap(p, kSignalStack);
      return;
    }
    mem_ = p;
  }
  ~SignalStack() {
    if (mem_ == nullptr) return;
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    ::sigaltstack(&off, nullptr);
    ::munmap(mem_, kSignalStack);
  }
  SignalStack(const SignalStack&) = delete;
  SignalStack& operator=(const SignalStack&) = delete;

 private:
  void* mem_ = nullptr;
};

void run_named(const std::string& name, const std::function<void()>& fn) {
  const SignalStack signal_stack;
  thread_name = name;
  // The kernel keeps at most 15 bytes of a thread's name.
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
  try {
    fn();
  } catch (...) {
    ThreadCrashHook hook;
    {
      std::lock_guard lock(hook_mutex);
      hook = crash_hook;
    }
    if (hook) {
      try {
        hook(name, std::current_exception());
        return;
      } catch (...) {
        // A failing hook must not end the process; fall back to the stderr line.
      }
    }
    try {
      throw;
    } catch (const std::exception& e) {
      std::fprintf(stderr, "thread %s failed: %s\n", name.c_str(), e.what());
    } catch (...) {
      std::fprintf(stderr, "thread %s failed with an unknown error\n", name.c_str());
    }
  }
}

std::thread start_named(std::string name, std::function<void()> fn) {
  return std::thread([name = std::move(name), fn = std::move(fn)] { run_named(name, fn); });
}

}  // namespace

void set_thread_crash_hook(ThreadCrashHook hook) {
  std::lock_guard lock(hook_mutex);
  crash_hook = std::move(hook);
}

void add_thread_inherit(ThreadInherit capture) {
  std::lock_guard lock(inherit_mutex);
  inherits().push_back(std::move(capture));
}

std::thread start_thread(std::string name, std::function<void()> fn) {
  std::vector<std::function<void()>> takeover;
  {
    std::lock_guard lock(inherit_mutex);
    for (const ThreadInherit& capture : inherits()) takeover.push_back(capture());
  }
  return start_named(std::move(name), [takeover = std::move(takeover), fn = std::move(fn)] {
    for (const auto& step : takeover) step();
    fn();
  });
}

void start_daemon(std::string name, std::function<void()> fn) { start_named(std::move(name), std::move(fn)).detach(); }

const std::string& current_thread_name() { return thread_name; }

}  // namespace kestrio::base
