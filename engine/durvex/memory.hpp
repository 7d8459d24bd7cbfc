#pragma once
// Channel names and the file names of the per-channel stores. A project names its channel by the
// name the customer gave it, possibly one the channel had before it was renamed; `resolve` leads
// that name to the channel's current name and `slug` turns the current name into the file name
// every per-channel store uses ("channels/<slug>.json", "<slug>.brain", "<slug>.settings.json").
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json_text.hpp"

namespace kestrio::durvex::memory {

// The default channel's name; its slug is "my-channel".
inline constexpr const char* DEFAULT = "My channel";

// "channels" in the data folder.
std::filesystem::path channels_dir();
// channels/_renamed.json.
std::filesystem::path aliases_file();
// Earlier channel names (lower-cased) to the names the channels have now, from the alias file;
// read again only when the file's path, modification time or size changed. A missing or broken
// file is an empty map.
std::map<std::string, std::string> aliases();
// The channel's current name: the name trimmed (the default channel when empty), followed through
// the aliases, each name visited once.
std::string resolve(const std::string& name);
// The file name of the channel's stores: the current name lower-cased with every run outside a-z
// and 0-9 made "-", trimmed of "-", at most 60 characters ("my-channel" when nothing is left). A
// name with letters or digits outside ASCII gets its first 50 characters, "-" and 8 hex digits of
// the SHA-1 of the lower-cased name, unless the plain slug's memory file already carries that name.
std::string slug(const std::string& name);

// ---- What each channel has made: channels/<slug>.json --------------------------------------------
//
// A channel record is {"name", "videos": [entry, ...]} (oldest first, one entry per project) and is
// always read and written whole. An entry holds the project's folder path, topic, title, angle, the
// hook (first two lines), opening and closing lines, the narration, the footage its last build put
// on screen and when it was written.

using base::Json;

// The most video entries recording a script leaves in a record.
inline constexpr std::size_t KEEP = 200;
// Words too common to make a phrase a channel's own.
const std::vector<std::string>& STOP();

// The channel's record, read afresh; {"name": channel (or DEFAULT), "videos": []} when the file is
// missing or isn't valid JSON.
Json load(const std::string& channel);
// Files the script written for `project` as the project's one entry, at the end of the list (its
// footage kept, everything else new), keeping the newest KEEP entries.
void record_script(const std::string& channel, const std::string& project, const std::string& topic,
                   const std::string& title, const std::string& angle, const std::vector<std::string>& narration);
// Stores the footage `keys` (asset ids) the project's last build put on screen in its entry of the
// channel's record, each once and sorted, replacing the earlier list; makes the entry (every text
// "", no assets) at the end when the project has none yet. The entry keeps its place and time.
void record_assets(const std::string& channel, const std::string& project, const std::vector<std::string>& keys);
// What a new video on the channel must not repeat, from the last `recent` videos other than
// `exclude_project`: {"angles" ("<topic>: <angle>"), "hooks" (last 15), "closings" (last 10),
// "phrases" (overused_phrases of their narration)}.
Json avoid(const std::string& channel, const std::optional<std::string>& exclude_project = std::nullopt,
           std::size_t recent = 30);
// How many of the channel's last `recent` videos other than `exclude_project` put each piece of
// footage on screen: an asset key cut before its first "@" (every moment of one source counts as
// the source) and lower-cased, counted once per video.
std::map<std::string, long long> footage_history(const std::string& channel,
                                                 const std::optional<std::string>& exclude_project = std::nullopt,
                                                 std::size_t recent = 20);
// Runs of `n_lo` to `n_hi` words (at least two of them outside STOP) found in at least `min_videos`
// of the texts, most widespread first, none inside one already taken, at most `limit`.
std::vector<std::string> overused_phrases(const std::vector<std::string>& texts, int min_videos = 2, int n_lo = 3,
                                          int n_hi = 5, std::size_t limit = 25);
// The avoid-list worded as instructions for the writer; "" when every list is empty.
std::string as_prompt(const Json& av);

}  // namespace kestrio::durvex::memory
