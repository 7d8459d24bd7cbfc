#pragma once
// The engine's data folder. Every store of the engine (settings, logs, caches, databases, models,
// tools) lives in the folder data_dir() names; no module builds that path on its own. The product
// was renamed once, so an install that only has the folder under its earlier name keeps using it.
#include <filesystem>
#include <string_view>

namespace kestrio::core::stack {

// The data folder's name, and its name before the rename.
inline constexpr std::string_view APP_NAME = "Kestrio";
inline constexpr std::string_view OLD_NAME = "pramble";

// The entry `new_name` inside `parent`, unless only the entry `old_name` exists there (as a folder
// or anything else). Creates nothing.
std::filesystem::path named(const std::filesystem::path& parent, std::string_view new_name = APP_NAME,
                            std::string_view old_name = OLD_NAME);

// The data folder, created with its parents when missing: PRAMBLE_DATA when it is set and not
// empty (taken as it is: no "~" expansion, a relative path stays relative to the working folder),
// else named() inside the home folder's Library/Application Support. Nothing is remembered between
// calls, so a folder deleted while the engine runs comes back at the next call. Safe on any
// thread. Throws std::filesystem::filesystem_error when the folder can't be created.
std::filesystem::path data_dir();

}  // namespace kestrio::core::stack
