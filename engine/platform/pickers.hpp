#pragma once
// The operating system's own file choosers, shown by the engine (it runs on the customer's
// computer) when the UI asks for a file: osascript on macOS, PowerShell's file dialog on Windows,
// zenity on Linux. Each call waits until the customer closes the dialog; cancelling is no error.
// Where no dialog can appear at all (no display, as on a build server) the chooser answers
// "cancelled" at once instead of waiting.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrio::platform {

// A kind of file the chooser filters by: the macOS type identifier, and for the other systems a
// label, file-name patterns ("*.mp4;*.mov") and a MIME pattern.
struct FileKind {
  std::string_view type_id;
  std::string_view label;
  std::string_view patterns;
  std::string_view mime;
};

// "video", "audio", "image" or "any"; any other name is "any".
const FileKind& file_kind(std::string_view kind);

// The prompt as it goes into a dialog: double quotes become single quotes, then the text is cut to
// its first 120 characters.
std::string prompt_text(std::string_view prompt);

// The full path of the one file chosen, or "" when the customer cancelled. Throws
// base::RuntimeError with one sentence when this computer has no chooser to show.
std::string pick_file(std::string_view kind = "video", std::string_view prompt = "Choose a file");

// The pictures and videos chosen, in the chooser's order, or none when the customer cancelled.
// Throws like pick_file.
std::vector<std::string> pick_media(std::string_view prompt = "Choose pictures and videos");

// The folder chosen, as an absolute path with links resolved, or none when the customer
// cancelled, the chooser stayed open 600 seconds, or no chooser can be shown. Never throws.
std::optional<std::filesystem::path> pick_folder(std::string_view prompt = "Choose a folder");

}  // namespace kestrio::platform
