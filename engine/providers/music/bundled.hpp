#pragma once
// Where the built-in music library lies.
#include <filesystem>

namespace kestrio::providers::music {

// The library folder: "music_library" in the engine's data folder ("data" beside the engine, or
// "share/kestrio", found from the engine's real location, links resolved; also above it in a
// developer's build tree).
std::filesystem::path library();

namespace detail {
// Points library() at another folder (an empty path puts the installed one back); tests fill a
// temporary library.
void set_library(const std::filesystem::path& folder);
}  // namespace detail

}  // namespace kestrio::providers::music
