#pragma once
// The long-form service's project list and its Spending screen views. They live here, beside the
// storage settings that know the project roots, until that service is built; it then takes them
// over unchanged.
#include <array>
#include <filesystem>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace kestrio::core::projects {

using Json = nlohmann::ordered_json;

// Stored project names that count as "no name given".
inline constexpr std::array<std::string_view, 3> DEFAULT_NAMES = {"", "Untitled", "Shop videos"};

// The name the customer sees for the project record `d` in `folder`: the stored name, unless it is
// still a default name the customer never changed, in which case the script's title; "Untitled"
// when neither gives one. Never fails on a missing or broken script.json.
std::string display_name(const Json& d, const std::filesystem::path& folder);

// One card per project folder of every project root, newest `updated` first: {dir, name, mode,
// updated, video (the newest .mp4 in exports/ or null), archived}. A project.json that can't be
// read, is not JSON or has no timeline is left out (and logged once).
std::vector<Json> list_projects();

// The spending summary with each project row named as the customer sees it (the folder's last
// part when the folder is no listed project).
Json spending_view();
// Saves the spending limits in `changes` (refusals as spend::save_settings) and returns the view.
Json spending_settings(const Json& changes);

}  // namespace kestrio::core::projects
