#pragma once
// The customer's storage settings (storage.json in the data folder) and the folders they lead to:
// where new projects go, where kept footage goes, and every folder projects may live in. The list
// of project roots is the fence around the customer's files: whatever opens, serves or deletes a
// project or one of its files checks the path against it first.
//
// Nothing here is cached: every call reads the settings file and the environment again.
#include <cstdint>
#include <filesystem>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace kestrio::core::storage {

// Every size setting of the module is counted in this unit and shown as "GB".
inline constexpr std::int64_t GB = 1073741824;

// The default of every storage setting, in the order the settings file is written. Its keys are
// the known settings: keep_footage, footage_dir, footage_cap_gb, projects_dir, project_roots,
// speed, cache_cap_gb, kept_locations, clip_folders.
extern const nlohmann::ordered_json DEFAULTS;

// The effective settings: DEFAULTS overlaid with the known keys of storage.json, in the order of
// DEFAULTS. A missing, unreadable or malformed file (not UTF-8, not JSON, not an object, a leading
// byte-order mark) reads as no settings; unknown keys are dropped. A stored value is taken as it
// is when its JSON type is the default's (a string, a number, a list of strings for project_roots,
// a list of records for kept_locations and clip_folders), so an unusual but well-typed value such
// as a hand-written speed passes through; a value of another type is replaced by its default so
// every reader can rely on the type. Never fails because of the file's content.
nlohmann::ordered_json settings();

// The default projects folder: "Kestrio" in the home folder's Movies folder, or the earlier
// "pramble" there when only that exists. Not created here.
std::filesystem::path default_projects_dir();

// The default kept-footage folder: "Kestrio footage" in the home folder's Movies folder. Not
// created here.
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

}  // namespace kestrio::core::storage
