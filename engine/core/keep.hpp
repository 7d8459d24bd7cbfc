#pragma once
// Kept footage: clips from finished videos, copied with their licences into a folder of the
// customer's choice so later videos can use them again.
#include <filesystem>
#include <string_view>

namespace kestrio::core::keep {

// The kept-footage folder's index file, and its name before the product's rename.
inline constexpr std::string_view INDEX = "kestrio-footage.json";
inline constexpr std::string_view OLD_INDEX = "pramble-footage.json";

// The kept-footage folder: the footage_dir storage setting with a leading "~" expanded when it is
// set, else the default footage folder. Neither resolved nor created here: the folder may be on a
// drive that is not plugged in.
std::filesystem::path location();

}  // namespace kestrio::core::keep
