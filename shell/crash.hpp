#pragma once
// Crash notes: small JSON files the desktop program writes when something fails that the engine
// can't record itself (the program's own fatal error, kind "shell"; the engine ending on its own,
// kind "engine"). The engine reads and deletes them at its next start.
//
// A note is `<folder>/<kind>-<unix ms>.json`: one compact JSON object, members in name order, with
// `app_version` and `at` (Unix seconds) added. Nothing is written while the folder holds 20 or more
// entries, and nothing is ever deleted here. Writing never throws.
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace kestrio::shell::crash {

inline constexpr const char* kAppVersion = "0.2.24";

// The last lines the engine wrote to its standard error: at most 100, each at most 400 characters.
struct StderrTail {
  std::mutex mutex;
  std::deque<std::string> lines;
};

// Remembers the folder (creating it) and installs the fatal-error hook; a second call changes
// nothing. Returns the folder.
std::filesystem::path init(const std::filesystem::path& folder);
// The folder set by init, or empty.
std::filesystem::path folder();

void write_note(const std::string& kind, nlohmann::json object);

// The engine note: {kind "engine_exit", status, log: the tail's lines}.
void engine_exited(const std::string& status, StderrTail& tail);

// The shell note of a fatal error: {kind "panic", message, location, backtrace (first 8,000
// characters), thread ("main" on the main thread)}.
void shell_note(const std::string& message, const std::string& location);

// Reads `fd` line by line until it ends: each line is echoed to `echo_fd` and kept in `tail`.
// Bytes that are not UTF-8 become U+FFFD, so a stray byte never stops the reading (a pipe nobody
// reads would stall the engine). Closes `fd` at the end.
void follow_stream(int fd, StderrTail& tail, int echo_fd);
// Starts follow_stream on a thread of its own, echoing to the program's standard error.
std::shared_ptr<StderrTail> follow(int fd);

}  // namespace kestrio::shell::crash
