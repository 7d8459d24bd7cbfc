#pragma once
// Removing the app's own data from the computer ("Remove Kestrio from this computer"). plan()
// lists what a removal deletes, with sizes, and changes nothing; run() deletes it: always the app
// window's caches and the data folders, the saved keys and the customer's projects and kept
// footage only when asked. Every path is checked to be the app's own before it goes, and links are
// removed as links, never followed. Once a run got through, the engine answers every routed
// request but /health with 410, so a window left open cannot write new data back; finish() then
// deletes the data folders once more and ends the process.
//
// With PRAMBLE_DATA set (a test or preview data folder) only that folder is used: no folder from
// before the rename and no window caches are reached.
#include <atomic>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/errors.hpp"

namespace kestrio::core::uninstall {

// The uninstall flag: false until the app's data has been removed. Read without a lock by every
// routed request; set once by the uninstall run.
std::atomic<bool>& removed();

// A deletion that was refused (a path outside the app's folders, a job still running).
class Refused : public base::ValueError {
 public:
  using base::ValueError::ValueError;
  const char* kind() const noexcept override { return "Refused"; }
};

// The downloaded and cached parts of the data folder: id, label, subfolders.
struct DataPart {
  const char* id;
  const char* label;
  std::vector<const char*> folders;
};
extern const std::vector<DataPart> DATA_PARTS;
// The folder names the app owns.
extern const std::vector<std::string> APP_DIR_NAMES;

// A keychain entry name: (provider id, field key).
using SecretName = std::pair<std::string, std::string>;

// What a removal deletes: {items, total, optional, optional_total, untouched, platform}; each item
// {id, label, size, paths}. Changes nothing (asking for the data folder creates it when missing).
nlohmann::ordered_json plan();

// Every keychain entry name the app may have saved, sorted and distinct: the `declared` secret
// fields of the providers, and every "<provider>.<field>" name of the keychain slots file (split at
// the first "."; names with an empty part are skipped). No value is read.
std::vector<SecretName> secret_names(const std::vector<SecretName>& declared);

// Removes the app's data: the keychain entries of secret_names(declared) when `keys`; the project
// folders and the app's parts of the kept-footage folder when `projects` (then the projects
// folders and the kept-footage folder when nothing but markers is left in them); the window
// caches; the data folders. Sets removed(). Returns {removed: [{path, size}], failed: [{path,
// error}], keys, freed}. Raises Refused "Refusing to delete <path>: it is outside Kestrio's
// folders." for a path that fails its check; what went before stays gone and the flag stays unset.
nlohmann::ordered_json run(bool keys = false, bool projects = false, const std::vector<SecretName>& declared = {});

// The last pass: deletes each data folder once more (ignoring errors), then ends the process at
// once with status 0. Does not return.
[[noreturn]] void finish();

namespace detail {
// True when PRAMBLE_DATA is set and not empty.
bool isolated();
// The data folder (resolved), then the folder from before the rename when it is still there
// beside it (never with isolated()).
std::vector<std::filesystem::path> data_roots();
// The existing folders of the app window's caches (none with isolated()).
std::vector<std::filesystem::path> window_dirs();
// `root`, resolved, is not the home folder, not above it, and has at least three components.
bool not_home(const std::filesystem::path& root);
// `root` is a folder the app owns: named like one of APP_DIR_NAMES (or the window-state folder),
// or the PRAMBLE_DATA folder itself; never the home folder or near the top of the file system.
bool base_ok(const std::filesystem::path& root);
// `path` (made absolute, normalised by text, links not followed) is one of the app-owned `roots`
// (resolved) or lies inside one.
bool confined(const std::filesystem::path& path, const std::vector<std::filesystem::path>& roots);
// The project folders a removal with projects may delete.
std::vector<std::filesystem::path> projects();
// The kept-footage folder and the parts of it the app made (none without the app's index file).
std::pair<std::filesystem::path, std::vector<std::filesystem::path>> kept();
bool project_ok(const std::filesystem::path& d);
bool kept_ok(const std::filesystem::path& p, const std::filesystem::path& kroot);
// Removes `d` when nothing but ".DS_Store" and folder markers is left in it; errors are ignored.
void rmdir_if_empty(const std::filesystem::path& d);
}  // namespace detail

}  // namespace kestrio::core::uninstall
