#pragma once
// The customer's storage settings (storage.json in the data folder) and the folders they lead to:
// where new projects go, where kept footage goes, and every folder projects may live in. The list
// of project roots is the fence around the customer's files: whatever opens, serves or deletes a
// project or one of its files checks the path against it first.
//
// Nothing here is cached: every call reads the settings file and the environment again.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/cancel.hpp"
#include "base/errors.hpp"

namespace kestrio::core::project {
class Project;
}

namespace kestrio::core::storage {

// Every size setting of the module is counted in this unit and shown as "GB".
inline constexpr std::int64_t GB = 1073741824;

// The default of every storage setting, in the order the settings file is written. Its keys are
// the known settings: keep_footage, footage_dir, footage_cap_gb, projects_dir, project_roots,
// speed, cache_cap_gb, kept_locations, clip_folders.
extern const nlohmann::ordered_json DEFAULTS;

// The effective settings: DEFAULTS with `speed` set to default_speed(), overlaid with the known
// keys of storage.json, in the order of DEFAULTS. A missing, unreadable or malformed file (not UTF-8, not JSON, not an object, a leading
// byte-order mark) reads as no settings; unknown keys are dropped. A stored value is taken as it
// is when its JSON type is the default's (a string, a number, a list of strings for project_roots,
// a list of records for kept_locations and clip_folders), so an unusual but well-typed value such
// as a hand-written speed passes through; a value of another type is replaced by its default so
// every reader can rely on the type. Never fails because of the file's content.
nlohmann::ordered_json settings();

// The settings file: storage.json in the data folder.
std::filesystem::path settings_file();

// "gentle" on a small machine, else the speed of DEFAULTS ("balanced").
std::string default_speed();

// Checks and applies `changes` (an object; null counts as no change) key by key in their order,
// writes the whole record (one blank of indent, ASCII only) through storage.tmp and a rename, and
// returns it. Saves take turns inside the process. Refusals, each a ValueError before anything is
// written: "Unknown storage setting: <key>", "keep_footage is ask, always or never", "speed is
// gentle, balanced or fast", "<key> is a number of GB" for a cap that reads as no number, and
// "<key> is a folder path" for a folder setting that is no text. A cap becomes a float of at
// least 1.0; a non-empty folder setting becomes its resolved absolute path ("~" expanded) and is
// created (folders of earlier keys in the same call stay created when a later key fails); a new
// projects_dir is appended once to project_roots. The other keys take their value as given.
nlohmann::ordered_json save_settings(const nlohmann::ordered_json& changes);

// How hard a build works the computer: render segments at once, FFmpeg's thread count (0: FFmpeg
// decides) and the nice level FFmpeg runs at (0: normal priority).
struct SpeedProfile {
  std::string speed;  // the speed setting as stored, also a hand-written unknown one
  int workers = 1;
  int threads = 0;
  int nice = 0;
};
// The profile of the current speed setting on this computer's processor count (4 when unknown);
// an unknown speed gets the balanced numbers. PRAMBLE_RENDER_WORKERS (digits only, above 0) and
// PRAMBLE_FFMPEG_THREADS (digits only, 0 included) override workers and threads. Read afresh on
// every call; never fails because of the environment.
SpeedProfile speed_profile();
// The same for a given processor count; exposed for tests.
SpeedProfile speed_profile_for(int cpus);
// {speed, workers, threads, nice}.
nlohmann::ordered_json to_json(const SpeedProfile& profile);

// The default projects folder: "Kestrio" in the person's videos folder (platform::videos_dir(): the
// XDG videos folder on Linux, Movies on a Mac), or the earlier "pramble" there when only that
// exists. Not created here.
std::filesystem::path default_projects_dir();

// The default kept-footage folder: "Kestrio footage" in the person's videos folder. Not created
// here.
std::filesystem::path default_footage_dir();

// Where new projects are made, created with its parents when missing: PRAMBLE_PROJECTS when it is
// set and not empty, else the projects_dir setting, else default_projects_dir(). A leading "~" in
// either is expanded to the home folder (as project_roots() does, so the folder new projects go
// into is always one of the roots); otherwise the path is returned as given, not resolved. This is
// the long-form service's projects folder; it lives here until that service is built.
std::filesystem::path projects_root();

// Every folder projects may live in, each absolute with links resolved and listed once: the
// resolved PRAMBLE_PROJECTS alone when it is set and not empty (a leading "~" expanded), else the
// projects_dir setting, the earlier choices of project_roots in their order and the default
// projects folder. A root need not exist.
std::vector<std::filesystem::path> project_roots();

// Every direct subfolder of an existing root that holds an entry named project.json, root by root
// in the order of project_roots(), within a root in the order the file system lists them, hidden
// folders included. A root that can't be read contributes what could be listed before the error.
std::vector<std::filesystem::path> all_project_dirs();


// ---- Free space ----

// A build that would not fit on its drive; the sentence says how much it needs and how much is free.
class NotEnoughSpace : public base::ValueError {
 public:
  using base::ValueError::ValueError;
  const char* kind() const noexcept override { return "NotEnoughSpace"; }
};

// Bytes used at `path`: a file's size (a link to a file counts as the file), else the sum over the
// folder tree of every entry that is not a folder, each measured without following links (a link
// counts its own size; links to folders are neither entered nor counted). Unreadable entries and
// folders are skipped; a missing path gives 0. Never throws for file-system errors.
std::int64_t size_of(const std::filesystem::path& path);

struct FreeSpace {
  std::string path;        // the folder measured: `path` or its nearest existing parent
  std::int64_t free = 0;   // bytes an ordinary user may still write; 0 when unknown
  std::int64_t total = 0;  // size of the drive; 0 when unknown
};
// The room on the drive holding `path`. Never throws for file-system errors.
FreeSpace free_space(const std::filesystem::path& path);
nlohmann::ordered_json to_json(const FreeSpace& space);

// `n` bytes in GB with one decimal: "1.5 GB".
std::string gb(double n);
// Bytes a build of a script of `words` spoken words needs while it runs: 1.4 GB a minute (at 150
// words a minute, at least one minute) plus 0.8 GB.
std::int64_t need_for_build(std::int64_t words);
// Raises NotEnoughSpace when the drive of `project_dir` is known and has less free room than
// need_for_build(words).
void check_space(const std::filesystem::path& project_dir, std::int64_t words);

// ---- Drives and folder markers ----

// The marker file left in folders the app stores in or reads from outside its data folder, and
// its name before the product's rename (read, never written).
inline constexpr std::string_view MARKER = ".kestrio-folder.json";
inline constexpr std::string_view OLD_MARKER = ".pramble-folder.json";

struct Drive {
  std::string name;  // "This computer" for the internal drive, else the mount folder's name
  std::string path;
  std::int64_t free = 0;
  std::int64_t total = 0;
  bool internal = false;  // exactly for "/" (and C:\ on Windows)
};
// The drives the customer could store on: "/" first, then every mounted volume that is a folder
// and not a link, in listing order: the entries of /Volumes on macOS; of /media/<user>,
// /run/media/<user> and /mnt on Linux. A drive whose size reads as 0 is left out.
std::vector<Drive> drives();
nlohmann::ordered_json to_json(const Drive& drive);

// Writes {"id": fid, "kind": kind} into MARKER inside `folder`, replacing an earlier marker.
// A folder that can't be written (read-only, missing) simply goes without; nothing is raised.
void mark_folder(const std::filesystem::path& folder, const std::string& fid, const std::string& kind);

// For every saved folder ({"id", "path"} entries; other keys ignored) whose path is no longer a
// folder, the folder on an external drive whose marker (MARKER or OLD_MARKER, at the drive's top
// or up to three folder levels below) holds its id: id -> new path. The first marker found wins:
// earlier drive, then shallower, then MARKER over OLD_MARKER, then listing order. No drive is
// looked at when nothing is missing; unreadable markers are skipped.
std::map<std::string, std::string> find_moved(const nlohmann::ordered_json& entries);

// ---- Model and font cache ----

// Bytes under the data folder's models/ and fonts/ (markers and partial downloads included).
std::int64_t cache_size();
// Deletes the least recently used files (the later of access and change time) under models/ and
// then fonts/ until they hold at most the cap (`cap_gb`, or the cache_cap_gb setting when none or
// 0). "<file>.ok" markers neither count nor get chosen, but go with their file; files in `keep`
// are never deleted. Returns the bytes deleted. File-system errors are raised; what was deleted
// before stays deleted.
std::int64_t prune_cache(std::optional<double> cap_gb = std::nullopt,
                         const std::set<std::string>* keep = nullptr);

// ---- Project housekeeping ----

// How many projects may keep a render cache after a clean-up, and how much those may take.
inline constexpr int KEEP_RENDER_CACHES = 3;
inline constexpr std::int64_t RENDER_CACHE_BUDGET = 12 * GB;
// The background asset of a graphic that means the clip it is drawn over; never a file.
inline constexpr std::string_view CLIP = "@clip";

// Adds every non-empty "asset" or "path" text found anywhere in `x` (except CLIP) to `out`; the
// value under such a key is not looked into.
void walk_assets(const nlohmann::ordered_json& x, std::set<std::string>& out);
// The real paths of every file the project's current timeline uses (items' assets and the files
// inside their graphics). Raises when project.json (or ledger.json) can't be read, or lacks
// timeline.tracks.
std::set<std::string> used_files(const project::Project& project);
// {total, footage, previews, render_cache, check_frames, exports, other} in bytes; zeros for a
// missing folder.
nlohmann::ordered_json project_usage(const std::filesystem::path& pdir);
// Removes a file, link or folder (a folder with everything inside, going on past what can't be
// removed; a link as a link); returns the bytes it took, or 0 when removing a file failed.
std::int64_t rm(const std::filesystem::path& p);
// The clean-up after a build: check frames, downloaded clips the timeline doesn't use, the
// project's own render cache unless `keep_render`, and other projects' render caches beyond the
// newest two within RENDER_CACHE_BUDGET. Logs a line when more than 50 MiB went. Returns bytes freed.
std::int64_t clean_after_build(const project::Project& project, bool keep_render = true,
                               const base::LogFn& log = {});
// What a finished video can do without: unused clips, the render cache, shot pictures, check
// frames and full narration takes, each existing.
std::vector<std::filesystem::path> spare(const project::Project& project);
std::int64_t spare_size(const project::Project& project);
// Deletes what spare() lists; returns the bytes freed.
std::int64_t free_up(const project::Project& project);
// Trims other projects' render caches after `current` was cleaned; returns the bytes freed.
std::int64_t trim_render_caches(const std::filesystem::path& current);

// ---- Archive and restore ----

// The folders archiving drops, relative to the project folder, in order.
extern const std::vector<std::string> ARCHIVED_FOLDERS;
// Drops the archived folders and writes "archived": {"at", "freed"} into project.json.
// Returns {"freed"}.
nlohmann::ordered_json archive(const project::Project& project);
// The real paths of the files the timeline uses that are not on disk, sorted.
std::vector<std::string> missing_files(const project::Project& project);
// Removes the "archived" record (saving only when there was one).
void unarchive(const project::Project& project);

// How restore fetches one file again; the engine's FFmpeg runner and download gate in production,
// fakes in tests.
struct Fetchers {
  // Runs FFmpeg with `args` (no program, no "-y"; the output last), progress measured against
  // `duration` seconds, stopping on `cancel`.
  std::function<void(const std::vector<std::string>& args, double duration, const base::CancelToken* cancel)> ffmpeg;
  // The whole body at `url`, refusing one over `max_bytes`.
  std::function<std::string(const std::string& url, std::int64_t max_bytes, const base::CancelToken* cancel)> download;
  // The URL as FFmpeg should get it (characters not allowed in a URL percent-encoded).
  std::function<std::string(const std::string& url)> safe_url;
  // FFmpeg's encoder arguments for a clip.
  std::function<std::vector<std::string>()> clip_encoder;
};
// The largest whole file restore downloads (50 MiB).
inline constexpr std::int64_t MAX_STILL_BYTES = 52428800;
// Downloads again, from the licence ledger, every missing file of the timeline: a cut piece with
// FFmpeg from its source's address and seconds, a whole file through `fetch.download`. Files with
// no way back (no ledger entry, no address, an address that is not http(s), a destination outside
// the project folder) and failed fetches are listed in "failed". The archived record goes only
// when every missing file came back. Stops before the next file once `cancel` is set.
// Returns {"restored", "failed"}.
nlohmann::ordered_json restore(const project::Project& project, const Fetchers& fetch,
                               const base::CancelToken* cancel = nullptr, const base::LogFn& log = {});

namespace detail {
// drives() over the given mount parents (each entry of each that is a folder and not a link).
std::vector<Drive> drives_in(const std::vector<std::filesystem::path>& parents);
// find_moved() over the given search roots.
std::map<std::string, std::string> find_moved_in(const nlohmann::ordered_json& entries,
                                                 const std::vector<std::filesystem::path>& roots);
}  // namespace detail

}  // namespace kestrio::core::storage
