#pragma once
// Where this operating system keeps a person's application data and videos. Linux follows the
// freedesktop rules (the XDG base folders and the user folders of xdg-user-dirs); macOS and Windows
// use the home folder's Library/Application Support and Movies folders.
#include <filesystem>
#include <string>

namespace kestrio::platform {

// The folder that holds each program's own data folder. Linux: $XDG_DATA_HOME when it is an
// absolute path, else ~/.local/share. Elsewhere: ~/Library/Application Support.
std::filesystem::path data_home();

// The folder of the desktop's per-program caches. Linux: $XDG_CACHE_HOME when it is an absolute
// path, else ~/.cache. Elsewhere: ~/Library/Caches.
std::filesystem::path cache_home();

// The person's videos folder. Linux: XDG_VIDEOS_DIR as set in $XDG_CONFIG_HOME/user-dirs.dirs
// (~/.config when XDG_CONFIG_HOME is unset or not absolute), read the way xdg-user-dir reads it,
// else ~/Videos. Elsewhere: ~/Movies. Not created here.
std::filesystem::path videos_dir();

namespace detail {
// The folder that the user-dirs file `text` names for `key` ("XDG_VIDEOS_DIR"), with "$HOME" at
// its start replaced by `home`; empty when the file doesn't set the key to an absolute path or a
// path under "$HOME". The last line that sets the key wins.
std::filesystem::path user_dir_from(const std::string& text, const std::string& key, const std::filesystem::path& home);
}  // namespace detail

}  // namespace kestrio::platform
