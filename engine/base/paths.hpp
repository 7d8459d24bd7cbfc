#pragma once
// Path helpers shared by every module that decides where files may live. Folder fences (which
// files may be served, which projects may be opened) compare resolved paths by whole components,
// so the same resolution has to be used everywhere.
#include <filesystem>

namespace kestrio::base {

// The user's home folder: HOME when it is set and not empty, else the account's home folder from
// the password database. Throws RuntimeError when neither gives one.
std::filesystem::path home_dir();

// `path` with a leading "~" (alone, or followed by a separator) replaced by home_dir(); any other
// path, "~name" included, is returned unchanged.
std::filesystem::path expand_user(const std::filesystem::path& path);

// `path` made absolute against the working folder, with every symbolic link on the way followed
// (also one whose target is missing), "." and ".." removed and no trailing separator. The path
// need not exist: from the first entry that is missing or can't be looked at, the rest is taken
// as written. ".." after a link goes to the parent of the link's target, as the system does.
std::filesystem::path resolve_path(const std::filesystem::path& path);

// True when `path` is `root` or lies below it, both resolved first. Whole components are
// compared, so /x/projects2 is not within /x/projects.
bool is_within(const std::filesystem::path& path, const std::filesystem::path& root);

}  // namespace kestrio::base
