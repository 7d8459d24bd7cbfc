#pragma once
// The texts that go out with a long-form export: its file name, the video description (opening
// lines, chapters, sources, footage credits cut to YouTube's limit, the map data credit) and the
// full credits as pinned-comment parts when the description had to shorten them.
#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "base/json_text.hpp"
#include "core/project.hpp"
#include "durvex/script.hpp"

namespace kestrio::durvex::build {

using base::Json;
using core::project::Project;
using script::Script;

// YouTube's description limit, in characters.
inline constexpr std::size_t YOUTUBE_LIMIT = 5000;
inline constexpr const char* FULL_CREDITS_NOTE = "All footage credits are in the pinned comment.";

// Removes a side file of an export; a missing one is no error, any other failure reaches the caller.
void remove_side_file(const std::filesystem::path& path);

// The export's base file name: the title without characters other than letters, digits, "_", "-"
// and spaces, trimmed; "video" when nothing is left.
std::string export_name(const Script& sc);

// "<" and ">" made "‹" and "›": YouTube refuses a description that holds them.
std::string youtube_safe(const std::string& text);

// "m:ss" below an hour, "h:mm:ss" from an hour on; seconds are cut, not rounded.
std::string clock(double t);

// The chapter lines ("0:00 Section"), or none when fewer than three chapters of at least 10 s
// remain or the first no longer starts at 0.
std::vector<std::string> chapters(const Project& project, const Script& sc);

// Whether a graphic on the video track has a map layer.
bool uses_maps(const Project& project);

// The description, ending in one "\n", its credits shortened to fit `limit` characters.
std::string description(const Project& project, const Script& sc, std::size_t limit = YOUTUBE_LIMIT);

// Writes every credit with its link to `path` as pinned-comment parts when `description` had to
// cut its credits, and removes `path` otherwise.
void full_credits(const Project& project, const std::filesystem::path& path, const std::string& description);

}  // namespace kestrio::durvex::build
