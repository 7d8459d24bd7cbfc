#include "base/threads.hpp"

#include <pthread.h>

#include <cstdio>
#include <mutex>
#include <utility>

namespace kestrio::base {
namespace {

std::mutex hook_mutex;
ThreadCrashHook crash_hook;

thread_local std::string thread_name;

// The first thread to ask is named "main" when no name was given.
struct MainName {
  MainName() { thread_name = "main"; }
};
const MainName main_name;

void run_named(const std::string& name, const std::function<void()>& fn) {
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

}  // namespace

void set_thread_crash_hook(ThreadCrashHook hook) {
  std::lock_guard lock(hook_mutex);
  crash_hook = std::move(hook);
}

std::thread start_thread(std::string name, std::function<void()> fn) {
  return std::thread([name = std::move(name), fn = std::move(fn)] { run_named(name, fn); });
}

void start_daemon(std::string name, std::function<void()> fn) {
  start_thread(std::move(name), std::move(fn)).detach();
}

const std::string& current_thread_name() { return thread_name; }

}  // namespace kestrio::base
