#pragma once
// What a customer likes, per channel, in taste/<slug>.json of the data folder: the shots they
// never want, swaps and declines, and the writing habits learned from their own changes to the
// scripts the system wrote. This part keeps a script's first version and tells the writer the
// habits.
#include <string>
#include <vector>

#include "base/json_text.hpp"
#include "core/project.hpp"
#include "durvex/channel_taste.hpp"
#include "durvex/script.hpp"

namespace kestrio::durvex::taste {

using base::Json;

// The first version of a written script in a project folder: the beats' texts as a JSON list.
inline constexpr const char* FIRST = "script_first.json";
// The most writing habits a channel keeps.
inline constexpr std::size_t KEEP_HABITS = 12;

// The channel's taste record: always the six lists "never", "swaps", "declined", "script",
// "gone" and "read", each empty when the file is missing, broken or doesn't hold it as a list.
Json load(const std::string& channel);
// Keeps the script as the writer first produced it (FIRST in the project folder).
void wrote(const core::project::Project& project, const std::vector<script::Beat>& beats);
// The learned habits as guidance for the channel's writer; "" when it has none.
std::string for_writer(const std::string& channel);

// The channel's dislikes as they apply to one video: what the video is about (its `main` subjects,
// given or read from footage_plan.json, else its title and script lines) stays allowed. Never fails:
// no project, or one whose files can't be read, gives the empty taste.
Taste for_video(const core::project::Project* project, const std::vector<std::string>& main = {});

}  // namespace kestrio::durvex::taste
