#pragma once
// The music slot's shared shapes and the track finder and picker of the providers that choose
// among existing files (the customer's folder and the built-in library).
//
// Music request: {prompt, mood (lower-case words), seconds, seed, dest_dir}; track record: {path,
// title, source, license, attribution, page_url, note}, all text. A provider's run() either
// returns one track record or raises; the music choice passes over a provider that fails.
//
// The picker prefers the files whose name and two folders hold most of the video's mood words and
// breaks ties by the video's seed through the seeded Mersenne Twister, so the same video keeps its
// track on every build and different videos get different ones.
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/json_text.hpp"

namespace kestrio::providers::music {

using Json = base::Json;

// File extensions taken for audio, lower case with the dot.
extern const std::set<std::string> AUDIO_EXT;
// How deep below the folder the walk goes, and how many entries it looks at in all, so a folder
// such as the whole home folder can't hold a build up.
inline constexpr int MAX_DEPTH = 8;
inline constexpr std::size_t MAX_ENTRIES = 50000;

// The audio files below `folder` (a leading "~" is the home folder): regular files (links
// followed) whose own name does not start with "." and whose extension is in AUDIO_EXT, hidden
// folders included, links to folders not entered, unreadable folders passed over. Sorted by path
// components in code-point order, the order pick() numbers them in. Empty when `folder` is no folder.
std::vector<std::filesystem::path> audio_files(const std::string& folder);

// The file of `files` that best fits `mood` (the words over 2 characters, lower-cased, each
// counted once when found anywhere in the lower-cased last three path components), the tie among
// the best broken by `seed` (none counts 0); none for no files.
std::optional<std::filesystem::path> pick(const std::vector<std::filesystem::path>& files,
                                          const std::vector<std::string>& mood, long long seed);

// The request's mood words (missing, null or not a list: none; items that are not text skipped).
std::vector<std::string> mood_of(const Json& request);
// The request's seed: missing or null is 0; base::ValueError when it is not a whole number.
long long seed_of(const Json& request);

// A track record with all seven keys.
Json track(const std::filesystem::path& path, const std::string& title, const std::string& source,
           const std::string& license, const std::string& attribution, const std::string& page_url,
           const std::string& note);

}  // namespace kestrio::providers::music
