#pragma once
// Path helpers shared by every module that decides where files may live. Folder fences (which
// files may be served, which projects may be opened) compare resolved paths by whole components,
// so the same resolution has to be used everywhere.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace kestrio::base {

// The value of the environment variable `name`, or "" when it is unset.
std::string env(const std::string& name);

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

// Removes the folder `dir` and everything in it, bottom up, links as links (never what they lead
// to), going on past what can't be removed. With `notes`, each thing that won't go adds
// "<path>: <reason>" to it.
void remove_tree(const std::filesystem::path& dir, std::vector<std::string>* notes = nullptr);

// Where the files shipped with the engine sit, relative to the install prefix: the folder above
// the one that holds the running program. Installed, that is <prefix>/bin/kestrio-engine; in a
// build tree the program sits one folder below the build folder (engine/, tests/, bench/), and the
// build lays out the same folders at its top.
inline constexpr std::string_view SHARE_DIR = "share/kestrio";      // catalog, music, CA bundle
inline constexpr std::string_view LIBEXEC_DIR = "libexec/kestrio";  // helper programs (whisper-cli)

// `relative` (e.g. "share/kestrio/catalog.json") under the install prefix of the running program.
// The path need not exist. Throws RuntimeError when the program's own file can't be found.
std::filesystem::path shipped_path(std::string_view relative);

}  // namespace kestrio::base
