#pragma once
// Showing a file or folder in the system's file manager.
#include <filesystem>

namespace kestrio::platform {

// Shows `path` selected in the file manager: the freedesktop FileManager1 service on Linux, with
// the folder opened by xdg-open where no file manager offers that service. Returns once the
// request is handed over, not when the window appears; throws base::RuntimeError with one
// sentence when neither way works.
void reveal(const std::filesystem::path& path);

}  // namespace kestrio::platform
