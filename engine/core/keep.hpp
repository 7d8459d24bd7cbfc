#pragma once
// Kept footage: clips from finished videos, copied with their licences into a folder of the
// customer's choice so later videos can use them again.
//
// Two levels. The footage memory (footage_memory.json in the data folder) notes every reusable
// stock file a finished video used, with its link, licence, credit and what the narration said
// over it; it costs no disk. Keeping copies the files into the kept-footage folder, beside an
// index file (kestrio-footage.json) that carries each clip's own licence and credit, and hands
// the folder to My Media so later builds search it first. Over the size cap the least recently
// used copies are deleted and their entries stay as links.
//
// The memory file and every index are changed under one process-wide lock and replaced whole
// through a temporary file; an existing file that can't be read or parsed is never overwritten.
// Links are stored without query parameters that look like credentials (key, token, sig).
#include "base/cancel.hpp"
#include "base/json_text.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace kestrio::core::project {
class Project;
}

namespace kestrio::core::keep {

using base::Json;

inline constexpr std::string_view INDEX = "kestrio-footage.json";
inline constexpr std::string_view OLD_INDEX = "pramble-footage.json";
// Licence ids that are no stock licence, and ledger sources whose files never count as stock.
extern const std::set<std::string, std::less<>> NOT_STOCK;
extern const std::set<std::string, std::less<>> STOCK_FREE;
// Headroom a keep leaves free on its drive (200 MiB).
inline constexpr std::int64_t HEADROOM = 209715200;

// The licence ids accepted for stock come from the provider framework, a higher layer, which
// installs them at start-up. Until then no licence counts as reusable.
void set_stock_licences(std::function<std::set<std::string>()> source);
// In the accepted stock licences and not in NOT_STOCK.
bool reusable(const std::string& lic);

// The kept-footage folder: the footage_dir storage setting with a leading "~" expanded when it is
// set, else the default footage folder. Neither resolved nor created here: the folder may be on a
// drive that is not plugged in.
std::filesystem::path location();

// ---- Footage memory ----

// The reusable stock files on the project's timeline, in the order first shown: {key, file,
// segment, source, asset_id, kind, url, page_url, license, author, attribution, shows, size}.
std::vector<Json> used_clips(const project::Project& project);
// {project, channel, niche} of the project.
Json context(const project::Project& project);
std::filesystem::path memory_file();
// Merges the project's used clips into the footage memory and writes it (also when nothing was
// merged); returns how many were merged. An existing memory file that can't be read, or is no
// object with a "clips" object, fails the call and stays as it is.
int remember(const project::Project& project);
// A link without query parameters whose names hold the word "key", "apikey", "token", "sig" or
// "signature" (case ignored; words split at anything but letters and digits).
std::string without_secrets(const std::string& url);

// ---- The kept-footage folder ----

// root/OLD_INDEX when only that exists, else root/INDEX.
std::filesystem::path index_path(const std::filesystem::path& root);
// The index of `root`, or {"id": "", "clips": {}} when missing or unreadable.
Json load_index(const std::filesystem::path& root);
// Writes `idx` as root/INDEX (atomically) and removes root/OLD_INDEX.
void save_index(const std::filesystem::path& root, const Json& idx);
// {clips, size, location, connected, kept, keep}: what keeping the project would copy.
Json offer(const project::Project& project);
// Copies the project's reusable clips not kept yet into the kept-footage folder (after saving
// `dest` as footage_dir when given), saves the index, prunes, notes kept_footage in the project
// and hands the folder to My Media. Returns {kept, size, location, indexed, pruned}.
// ValueError when the folder's /Volumes drive is unplugged; NotEnoughSpace without room.
Json keep(const project::Project& project, const std::optional<std::string>& dest = std::nullopt,
          const base::LogFn& log = {});
// Deletes the least recently used kept files until the recorded total fits footage_cap_gb; their
// entries stay as links. Returns the bytes freed.
std::int64_t prune(const std::filesystem::path& root);
// Marks the folder and records it in the kept_locations setting.
void register_location(const std::string& fid, const std::filesystem::path& root);
// Watches (or rescans) the folder in My Media and indexes what waits; returns index_pending's count.
int add_to_my_media(const std::filesystem::path& root);

// ---- Status and lookup ----

// Kept-footage folders and watch folders whose drive was renamed or remounted, found again by
// their markers, are pointed at their new paths in the settings and in My Media. Returns
// {old path: new path}, kept folders first.
Json find_moved();
// {path, connected, clips, links, size, cap, free, keep} of the kept-footage location, after
// find_moved.
Json status();
// The index entry of a file inside a kept-footage folder (the nearest enclosing folder with an
// index, trusted only when it is a kept location of the settings or the current location), or
// nullopt. Indexes are cached by their modification time.
std::optional<Json> info_for(const std::string& path);
// Marks a kept clip as used now, so pruning removes it last.
void touch(const std::string& path);

}  // namespace kestrio::core::keep
