#pragma once
// Small services the shot planners call while they cut a beat into shots: three frame grabs of the
// stretch of a clip that will be on screen (kept on disk for reuse, so checking a stretch again
// costs no FFmpeg run), and whether a candidate's preview already on disk is a colour picture.
#include "durvex/shot_record.hpp"

#include <filesystem>
#include <string>
#include <vector>

namespace kestrio::durvex::build {

// The frames at 15 %, 50 % and 85 % of the stretch of `dur` seconds from `start` in the video at
// `path`, as JPEG files 480 pixels wide in `out_dir` ("f_<tag>_<n>.jpg"), made when missing. The
// tag covers the file's size and modification time, so a file replaced under the same name is
// grabbed afresh. Zero to three paths in frame order; a failing FFmpeg run throws RenderError.
std::vector<std::string> frames(const std::string& path, double start, double dur, const std::filesystem::path& out_dir);

// Whether candidate `c` is a colour picture, judged from a preview already on disk (never a
// download): the matcher's cached preview, else a `preview_url` that is a file inside one of the
// matcher's preview folders. A missing or unreadable preview is not colour. Answers are kept per
// preview file (its size and modification time included) for the life of the process.
bool in_colour(PlanMatcher& m, const Json& c);

namespace detail {
// The tag of a stretch's frame files.
std::string frame_tag(const std::string& path, double start, double dur);
}  // namespace detail

}  // namespace kestrio::durvex::build
