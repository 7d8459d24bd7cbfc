#pragma once
// What a long-form build does once the finished MP4 exists: the side files next to it (the
// description, the full credits when the description had to cut them, the list of web pages whose
// pictures are in the video), and the housekeeping (the clips remembered for reuse, unused
// downloads cleared, the footage kept or offered), with the watchability check of the export in
// between.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/cancel.hpp"
#include "durvex/build_texts.hpp"
#include "durvex/match_records.hpp"

namespace kestrio::durvex::build {

// The warning that goes with every use of pictures from web pages.
inline constexpr const char* WEB_PAGES_WARNING =
    "Pictures and clips from websites may be copyrighted. Get permission to use them, or use them at your own risk.";

// Writes the list of web pages the video shows to `path` (removing it when there are none), logs
// how many shots come from how many pages, and returns the pages as [{page, title, shots}].
Json web_pages_note(const Project& project, const std::filesystem::path& path, const base::LogFn& log);

// The housekeeping after a render; returns the keep-footage offer when the storage setting says
// "ask", else null. Every failure is one "Couldn't …" line.
Json after_render(const Project& project, const base::LogFn& log);

// The side files, the watchability check and the housekeeping for `video`; returns
// {description, keep_offer, watchability, web_pages, review_flags}. `kb_niche` is the footage
// knowledgebase's niche of the build, or none when the knowledgebase takes no part. Errors making
// or writing the side files reach the caller; every later step only logs its failure.
Json after_export(const Project& project, const Script& sc, const std::filesystem::path& video,
                  const std::vector<matcher::Pick>& picks, const std::optional<std::string>& kb_niche, const base::LogFn& log);

}  // namespace kestrio::durvex::build
