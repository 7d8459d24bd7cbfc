#pragma once
// The system's file browser, showing one file or folder: Finder on macOS, Explorer on Windows, and
// on Linux the desktop's file manager through its freedesktop D-Bus interface, else the folder
// opened by the desktop's default handler.
#include <filesystem>

namespace kestrio::platform {

// Shows `path` selected in the file browser (on Linux without a file manager that answers on the
// session bus: the folder itself, or the folder holding a file). Returns once the request is
// handed over. Throws base::RuntimeError with one sentence when no file browser can be shown.
void reveal(const std::filesystem::path& path);

}  // namespace kestrio::platform
