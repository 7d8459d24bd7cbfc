#pragma once
// Channel names and the file names of every per-channel store. A channel is known by its display
// name; a renamed channel's earlier names lead to its current name through the alias map in
// channels/_renamed.json, and every per-channel file is named by the slug of the current name, so
// a project that still names a channel by an old name reaches the channel's files.
#include <filesystem>
#include <map>
#include <memory>
#include <string>

namespace kestrio::durvex::memory {

// The default channel's name; its slug is "my-channel".
inline constexpr const char* DEFAULT = "My channel";

// Earlier names (lower-cased) to the names the channels have now.
using AliasMap = std::map<std::string, std::string>;

// channels/_renamed.json in the data folder.
std::filesystem::path aliases_file();
// The current alias map. The file is parsed again only when its path, modification time or size
// changed; a missing file gives an empty map, and a broken one (not UTF-8, not JSON, not an
// object) counts as empty until it changes. Members whose value is not text with something other
// than white space are dropped.
std::shared_ptr<const AliasMap> aliases();
// The channel's current name: the default channel for an empty or blank name, otherwise the name
// trimmed and followed through the aliases (each name visited once, so a cycle ends at the first
// name met again). The result keeps the case of the last name reached.
std::string resolve(const std::string& name);
// The file-name form of the channel's current name: lower-cased, every run outside a-z and 0-9
// turned into "-", trimmed of "-", cut to 60 characters ("my-channel" when nothing is left). A
// name holding a letter or digit outside ASCII gets instead the first 50 characters of that, "-"
// and 8 hex digits of the SHA-1 of its lower-cased name, unless the plain slug's channel file
// already carries that name. Never fails on file problems.
std::string slug(const std::string& name);

}  // namespace kestrio::durvex::memory
