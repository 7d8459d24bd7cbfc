#pragma once
// Moving one file, folder or symbolic link into the computer's own Trash, so the customer can put
// it back. Nothing is ever deleted: when the move fails, TrashError says why in one sentence and
// the item is still where it was.
#include <filesystem>
#include <string>

#include "platform/trash.hpp"

namespace kestrio::core::trash {

using TrashError = platform::TrashError;

// What the customer calls the Trash on this computer: "Trash", or "Recycle Bin" on Windows.
std::string name();

// Moves `path` (relative to the working folder when relative; a final link is not followed) to the
// Trash and returns only once nothing is left at the old place. Raises TrashError with "It isn't
// there any more." when nothing is there (before anything else is done), "Couldn't move it to the
// <name>." when the item is still there afterwards, or the platform's own sentence; other failures
// of the operating system pass through as std::filesystem::filesystem_error.
void move(const std::filesystem::path& path);

}  // namespace kestrio::core::trash
