#pragma once
// Short text keys that name footage, and the project's store of picture-check answers already paid
// for (kept while a build is unfinished, so a build started again pays for no question twice).
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json_text.hpp"

namespace kestrio::durvex::matcher {

using Json = base::Json;

// One piece of media at its source: "<source>:<asset id lower-cased>". A candidate without
// "source" or "asset_id" is a caller's error (KeyError naming the key).
std::string asset_key(const Json& c);
// One piece of footage that can be offered under a line: the asset key, and for a clip of the
// customer's library or a moment of a long archive film "@" and its start ("@12.0", "@12").
std::string cand_key(const Json& c);
// The unit the build's reuse limit counts: a long own or film video counts by MOMENT_SPAN stretches.
std::string variety_key(const Json& c);
// 16 hex digits of the SHA-1 of the parts joined by U+241F.
std::string resume_key(const std::vector<std::string>& parts);
// The rules a picture check runs under: the resume key of VERIFY and the children rule the checker
// is told, so a change to either makes kept answers stale.
std::string check_version();
// The number of kept answers of a project (0 for a missing or unreadable store).
int resume_count(const std::filesystem::path& project_dir);
// Empties the store once a build has finished; never fails.
void clear_resume(const std::filesystem::path& project_dir);

namespace detail {
// A text made safe as part of a file name: runs of anything but letters, digits, "_", "." and "-"
// as one "_", at most 80 characters.
std::string safe(const std::string& s);
}  // namespace detail

}  // namespace kestrio::durvex::matcher
