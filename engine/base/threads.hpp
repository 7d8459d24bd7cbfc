#pragma once
// Every thread of the engine starts here. The helper keeps the thread's logical name (Linux cuts
// kernel thread names at 15 characters, so the full name is kept on our side too) and routes an
// exception that escapes the thread's function to the crash hook instead of ending the process.
#include <exception>
#include <functional>
#include <string>
#include <thread>

namespace kestrio::base {

using ThreadCrashHook = std::function<void(const std::string& thread_name, std::exception_ptr)>;

// Installs the hook that sees exceptions escaping a thread started here. Before one is installed,
// such an exception is written to stderr as one line and the thread ends.
void set_thread_crash_hook(ThreadCrashHook hook);

// Per-thread state that a worker started with start_thread takes over from the thread that
// starts it (such as the spending project of the work it helps with). `capture` runs on the
// starting thread and returns what the new thread runs first, before its own function. Daemons
// inherit nothing: they serve the whole process, not the work that happened to start them.
using ThreadInherit = std::function<std::function<void()>()>;
void add_thread_inherit(ThreadInherit capture);

// Starts a joinable thread named `name`, carrying over what add_thread_inherit registered.
std::thread start_thread(std::string name, std::function<void()> fn);

// Starts a detached thread named `name` that never holds up the end of the process.
void start_daemon(std::string name, std::function<void()> fn);

// The logical name of the calling thread ("main" for the first thread, "" for a thread not
// started here).
const std::string& current_thread_name();

}  // namespace kestrio::base
