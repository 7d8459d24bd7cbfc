#pragma once
// The operating system's own Trash: the freedesktop Trash on Linux, Finder's Trash on macOS
// (NSFileManager), the Recycle Bin on Windows (SHFileOperationW). Nothing here deletes anything:
// an item is either in the Trash afterwards or still where it was.
#include <filesystem>
#include <string>

#include "base/errors.hpp"

namespace kestrio::platform {

// An item that couldn't go to the Trash; the sentence is one the customer can read.
class TrashError : public base::RuntimeError {
 public:
  using base::RuntimeError::RuntimeError;
  const char* kind() const noexcept override { return "TrashError"; }
  bool expected() const noexcept override { return true; }
};

// What the customer calls the Trash here: "Recycle Bin" on Windows, "Trash" elsewhere.
std::string trash_name();

// Moves the file, folder or symbolic link at `item` (absolute, links not resolved) into the Trash
// the platform's own way. Raises TrashError where the platform refuses and the operating system's
// error (std::filesystem::filesystem_error) where a file-system step fails.
//
// On Linux: the home trash ($XDG_DATA_HOME/Trash, or ~/.local/share/Trash) with files/ and info/,
// one "<entry>.trashinfo" per item; the entry is the item's name, or "<name> 2", "<name> 3" ...
// when the name is taken in files/ or info/. The name is claimed by creating the info file
// exclusively and the item is renamed without replacing anything, so two moves at once never share
// an entry. An item on another file system goes to that drive's own trash ($topdir/.Trash/<uid>
// when an administrator made a sticky $topdir/.Trash, else $topdir/.Trash-<uid>), since a rename
// can't cross drives and copying would mean deleting the original; when that drive has no usable
// trash, TrashError says it couldn't be moved. A failed rename takes its info file back out.
void move_to_trash(const std::filesystem::path& item);

// The home trash folder: platform::data_home() / "Trash" ($XDG_DATA_HOME/Trash, or
// ~/.local/share/Trash when XDG_DATA_HOME is unset, empty or relative). Linux only.
std::filesystem::path home_trash_dir();

}  // namespace kestrio::platform
