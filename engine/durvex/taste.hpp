#pragma once
// What a customer likes, per channel, in taste/<slug>.json of the data folder: the shots they
// never want, swaps and declines, and the writing habits learned from their own changes to the
// scripts the system wrote. This part keeps a script's first version and tells the writer the
// habits.
#include <mutex>
#include <string>
#include <vector>

#include "base/cancel.hpp"
#include "base/json_text.hpp"
#include "base/record.hpp"
#include "core/project.hpp"
#include "durvex/channel_taste.hpp"
#include "durvex/script.hpp"

namespace kestrio::durvex::llm {
class LLM;
}

namespace kestrio::durvex::taste {

using base::Json;

// The first version of a written script in a project folder: the beats' texts as a JSON list.
inline constexpr const char* FIRST = "script_first.json";
// The most writing habits a channel keeps.
inline constexpr std::size_t KEEP_HABITS = 12;

// The channel's taste record: always the six lists "never", "swaps", "declined", "script",
// "gone" and "read", each empty when the file is missing, broken or doesn't hold it as a list.
Json load(const std::string& channel);
// The answer the model gives when it learns writing habits: 0 to 3 short instructions.
struct Habits {
  std::vector<std::string> habits;
};

// The lock held by every read-change-write of a taste file (re-entrant: a holder may call again).
std::recursive_mutex& lock();
// Writes the channel's taste record (indent 1, non-ASCII escaped) through a temporary file renamed
// over taste/<slug>.json. The caller holds lock().
void save(const std::string& channel, const Json& record);
// Keeps the script as the writer first produced it (FIRST in the project folder).
void wrote(const core::project::Project& project, const std::vector<script::Beat>& beats);
// What differs between a script's first version and its current beat texts, one entry per changed
// run ("BEFORE: …\nAFTER: …", "CUT: …" or "ADDED: …", each side joined with spaces and cut to 600
// characters), at most `limit` entries.
std::vector<std::string> changes(const std::vector<std::string>& old, const std::vector<std::string>& now,
                                 std::size_t limit = 40);
// Reads the project's final script once: when the customer changed the script the writer first
// produced, asks `llm` for up to three new habits, adds the ones not already known or removed to the
// channel's record (the last KEEP_HABITS kept), marks this final script as read, and logs each
// learned habit. Returns their texts. No first version, no change, or a script already read: nothing
// is asked. A model or save failure reaches the caller and nothing is stored.
std::vector<std::string> learn_script(const core::project::Project& project, const script::Script& sc,
                                      const llm::LLM& llm, const base::LogFn& log = {});
// The learned habits as guidance for the channel's writer; "" when it has none.
std::string for_writer(const std::string& channel);

// The channel's dislikes as they apply to one video: what the video is about (its `main` subjects,
// given or read from footage_plan.json, else its title and script lines) stays allowed. Never fails:
// no project, or one whose files can't be read, gives the empty taste.
Taste for_video(const core::project::Project* project, const std::vector<std::string>& main = {});

}  // namespace kestrio::durvex::taste

namespace kestrio::base {
template <>
const RecordSpec<durvex::taste::Habits>& record_spec<durvex::taste::Habits>();
}  // namespace kestrio::base
