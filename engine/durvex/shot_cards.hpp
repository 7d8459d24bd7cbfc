#pragma once
// Small services the shot planners call while they cut a beat into shots: drawn name cards and spec
// cards that stand in for missing photos and footage, three frame grabs of the
// stretch of a clip that will be on screen (kept on disk for reuse, so checking a stretch again
// costs no FFmpeg run), and whether a candidate's preview already on disk is a colour picture.
#include "durvex/shot_context.hpp"
#include "durvex/shot_record.hpp"
#include "durvex/shots_planner.hpp"

#include <filesystem>
#include <string>
#include <vector>

namespace kestrio::durvex::build {

struct BuildOptions;

// The name card maker of one beat: a drawn slide with a named person's name and the beat's first
// sentence, for a line about them with no real photo among its options. The canvas is worked out
// once, here. Each card's candidate carries the person under "name_card", which puts the shot in
// front of the customer for a real photo. Drawing failures pass to the caller.
NameCard name_card_maker(const core::project::Project& project, const BuildOptions& o, const std::string& beat_text);

// A spec card of `duration` seconds for `subj` (none: an untitled concept) on the line `line`,
// drawn at the canvas of `ctx`. A generic subject without facts of its own that the line never
// names shows no name. Failures pass to the caller.
Shot card_shot(const Ctx& ctx, const subjects::Subject* subj, const std::string& line, double duration);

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
// The first sentence of a text, or "" when it holds none.
std::string first_sentence(const std::string& text);
// The tag of a stretch's frame files.
std::string frame_tag(const std::string& path, double start, double dur);
}  // namespace detail

}  // namespace kestrio::durvex::build
