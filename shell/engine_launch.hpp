#pragma once
// What the desktop program needs to start the engine and read its handshake, kept apart from the
// window so that it can be tested without a display.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrio::shell {

// The program's identity, fixed when it is built.
inline constexpr const char* kProductName = "Kestrio";
inline constexpr const char* kIdentifier = "com.kestrio.app";

// The handshake record: the engine's port on 127.0.0.1 and its bearer token.
struct EngineInfo {
  std::uint16_t port = 0;
  std::string token;
};

// Reads a handshake from JSON: an object (members in any order, others ignored, both required) or
// a two-element array [port, token]. Throws std::runtime_error with the reader's text.
EngineInfo parse_engine_info(std::string_view text);
// {"port":<n>,"token":"<t>"}, the answer of the engine_info command.
std::string engine_info_json(const EngineInfo& info);

// "trell" when the identifier ends with ".trell", else "full".
std::string edition_of(std::string_view identifier);

struct EngineCommand {
  std::vector<std::string> argv;
  // Folder the engine starts in; kestrio's own when unset.
  std::optional<std::filesystem::path> cwd;
};

// The engine to start, first rule that applies: the words of `override_cmd` (PRAMBLE_ENGINE_CMD;
// throws std::runtime_error "empty PRAMBLE_ENGINE_CMD" when it has none); the packaged engine next
// to the program (exe_dir/../Resources/engine, exe_dir/engine, exe_dir), started in its own
// folder; else `fallback` (the engine of the build tree), started in `fallback_cwd`.
EngineCommand engine_command(const std::optional<std::string>& override_cmd, const std::filesystem::path& exe_dir,
                             const std::filesystem::path& fallback, const std::filesystem::path& fallback_cwd);

// Reads up to and including the first line feed, or to the end of the stream. Throws
// std::runtime_error on a read error or bytes that are not UTF-8. Bytes past the line are dropped.
std::string read_first_line(int fd);

// The handshake step: reads the first line of `fd` and parses it. Throws std::runtime_error with
// "engine handshake failed: ..." or "bad engine handshake \"...\": ...".
EngineInfo read_handshake(int fd);

// A line shown as a quoted string with escapes ("\n", "\"", "\\", \u{..} for other controls).
std::string debug_quoted(std::string_view text);

// The display form of a wait status: "exit status: 3", "signal: 9 (SIGKILL)", "... (core dumped)".
std::string exit_status_text(int wait_status);

}  // namespace kestrio::shell
