#pragma once
// What a channel's brand kit hands on to each project's builds: the voice the narration is
// recorded with and the one track a music folder gives a project, and where a build may take its
// music from.
#include <filesystem>
#include <optional>
#include <string>

#include "base/cancel.hpp"
#include "base/json_text.hpp"
#include "core/project.hpp"

namespace kestrio::durvex::brandkit {

using Json = base::Json;

// The voice entry a build records with: the project's own voice ("voice" of project.json,
// {provider, voice}, inherited from its brand kit) over the Settings entry `entry`. Without both
// parts, `entry` unchanged. A voice service that isn't registered, or whose secret settings aren't
// set up, keeps `entry` and logs why; a service without a voice setting keeps it silently. When
// `entry` already uses that service only its voice setting changes; otherwise a new entry {id,
// config} with the service's resolved settings. An unreadable project.json propagates.
Json voice_entry(const core::project::Project& project, const Json& entry, const base::LogFn& log = {});

// One audio file of the folder at `path` (any depth, own name not starting with ".", sorted by
// full path in code-point order): the one at `seed` modulo their count (never negative). None for
// a missing folder, a file, or a folder without audio.
std::optional<std::string> folder_track(const std::string& path, long long seed);

// A music option (`music` or `music_folder`) as the path a build may read: a leading "~" expanded,
// links resolved, and only inside My Media (its store and watched folders), the project's folder
// or the built-in music library. Anything else is refused with a ValueError, so a build option can
// never make the engine read an arbitrary file or folder of the computer.
std::filesystem::path music_source(const core::project::Project& project, const std::string& path);

}  // namespace kestrio::durvex::brandkit
