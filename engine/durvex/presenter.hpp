#pragma once
// The presenter's own clips: a channel whose presenter mode is "own" has some lines of each video
// said by the presenter in clips the customer makes elsewhere and saves in the project's
// "presenter" folder, one per line number. Here the lines are picked and kept (so clip 03 stays
// line 03 while the clips are made), a clip is found for each line by the first number in its
// file name, and the request the customer pastes into the outside assistant is written.
#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/json_text.hpp"
#include "core/project.hpp"
#include "durvex/channel.hpp"
#include "durvex/script.hpp"

namespace kestrio::durvex::presenter {

using base::Json;

// The clips folder, directly inside the project folder.
inline constexpr const char* CLIPS = "presenter";
// The kept lines, directly inside the project folder.
inline constexpr const char* LINES = "presenter_lines.json";
// Spoken words per second, for a line without an estimated length.
inline constexpr double WPS = 2.6;
// The most words a presenter line may have.
inline constexpr int LINE_MAX_WORDS = 30;
// The opening seconds of a video, in which no presenter line is picked.
inline constexpr double FIRST = 12.0;
// The suffixes of a clip, compared in lower case.
inline constexpr std::array<const char*, 4> VIDEOS = {".mp4", ".mov", ".m4v", ".webm"};

// The beats picked as presenter lines, in script order: about one every `every` seconds of
// expected time (never sooner than three quarters of it after the last), none in the opening
// FIRST seconds, none of the last two beats, and only beats of 1 to LINE_MAX_WORDS words.
std::vector<script::Beat> pick_lines(const std::vector<script::Beat>& beats, double every);

// The video's numbered lines: the kept rows whose beat is still among `beats` (numbers unchanged,
// so they may have gaps), or, when none is left, lines picked afresh with the channel's
// presenter_every, numbered from 1 and kept when at least one was picked. Each row is the kept
// {n, beat, text} plus "changed" (the beat's words, stripped, differ from the kept words, stripped)
// and "clip" (clip_for's path as text, or null). A kept file that can't be read, isn't JSON or
// isn't a list of such rows counts as none.
std::vector<Json> lines(const core::project::Project& project, const std::vector<script::Beat>& beats,
                        const channel::ChannelSettings& settings);

// Forgets the kept lines, so the next call of lines picks and numbers afresh. No error when
// there are none.
void repick(const core::project::Project& project);

// The customer's clip for line `n`: among the regular files directly in `folder` with a VIDEOS
// suffix (any case) whose name without the suffix has a first run of decimal digits worth `n`,
// the one modified last (the first listed among equal times). Nothing when there is none or the
// folder is missing.
std::optional<std::filesystem::path> clip_for(const std::filesystem::path& folder, long long n);

// The text the customer pastes into the outside assistant to have the clips made: two fixed lines,
// the clips folder's path, a blank line, then one "NN. text" line per row.
std::string request(const core::project::Project& project, const std::vector<Json>& rows);

}  // namespace kestrio::durvex::presenter
