#pragma once
// What the engine spent on paid outside calls, and the customer's spending limits.
//
// Every paid call (a language-model answer, a narration line, an AI picture, a web search) is
// appended as one JSON line to spend.jsonl in the data folder with its estimated cost in US
// dollars. Each line is filed under a spending project: the folder of the project whose work made
// the call. Work that belongs to a project opens a ForProject block once; every call made inside
// it on the same thread is counted against that project without the project being passed down.
// Worker threads that the block's own thread starts (base::start_thread) take its project with
// them; no other thread ever does, so a job running beside a build is never billed to it.
//
// The limits live in spend_settings.json: one per video and one per calendar month, 0 meaning no
// limit. Every total, summary and check reads the log again; nothing is cached.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/errors.hpp"

namespace kestrio::core::spend {

using Json = nlohmann::ordered_json;

// An amount of US dollars as every money sentence writes it: two decimals, no sign ("2.31").
std::string dollars(double usd);

// The spend log: spend.jsonl in the data folder.
std::filesystem::path log_path();

// Counts the calls made while it lives against `project_dir`, on this thread and on the worker
// threads it starts meanwhile. Leaving, also by an exception, gives back what the thread held
// before, so blocks nest.
class ForProject {
 public:
  explicit ForProject(std::string project_dir);
  ~ForProject();
  ForProject(const ForProject&) = delete;
  ForProject& operator=(const ForProject&) = delete;

 private:
  std::string previous_local_;
};

// The optional details of one paid call.
struct Paid {
  std::string model = "";  // "" when the caller names none
  std::string kind = "";   // "ai", "voice", "ai_image", "ai_video", "video", "research", ...
  // The spending project. Unset: this thread's block (none outside one). Set, even to "": exactly
  // that. Calls outside any build (voice samples on the settings screen, key checks) pass "" so
  // they never count against a build that happens to run at the same time.
  std::optional<std::string> project = std::nullopt;
  double secs = 0.0;  // with a non-zero value, secs, images and step are written too
  int images = 0;
  std::string step = "";
};

// Appends one row for a paid call. An amount that is not above 0 writes nothing. A failure to
// write reaches the caller (RuntimeError); callers whose paid work must carry on ignore it.
void record(const std::string& provider, double usd, const Paid& paid = {});

// The rows whose `at` is at or after `since`, in file order. A missing or unreadable log gives
// none; lines that do not parse (one cut short mid-write) are skipped.
std::vector<Json> rows(double since = 0.0);

// A spending limit was passed; the sentence says what to do. Both refusals before a build hold
// the words "Build anyway", by which the window recognises them.
class OverCap : public base::ValueError {
 public:
  using ValueError::ValueError;
  const char* kind() const noexcept override { return "OverCap"; }
};

// The spending limits file: spend_settings.json in the data folder.
std::filesystem::path settings_file();

struct Settings {
  double per_video_usd = 0.0;  // the most one build of a video may cost; 0 = no limit
  double per_month_usd = 0.0;  // the most a calendar month's spending may reach; 0 = no limit
  // {"per_video_usd": ..., "per_month_usd": ...}, floats.
  Json to_json() const;
};

// The current limits. A missing, unreadable or corrupt file gives no limits; unknown keys are
// ignored.
Settings settings();
// Changes the limits named in `changes` (an object; null counts as empty) and writes the file,
// also when nothing changed. Unknown key: ValueError "Unknown spending setting: <key>". A value is
// read as a number (numeric text accepted; null, false and "" are 0) and a negative one becomes 0;
// a value that is not a finite number is refused with ValueError. Nothing is written on a refusal.
Settings save_settings(const Json& changes);

// 00:00:00 local time on day 1 of the month holding `now` (0: the current time).
double month_start(double now = 0.0);
// This calendar month's logged spend, rounded to 4 places.
double month_total();
// One spending project's logged spend at or after `since`, rounded to 4 places; the project text
// must match exactly.
double project_total(const std::string& project_dir, double since = 0.0);
// {month, since, settings, projects: [{dir, usd}] (top 20), providers: [{id, usd}]}.
Json summary();

// Raises OverCap when a build whose high estimate is `estimate_high` would pass the per-video
// limit (checked first) or the monthly one.
void check_start(double estimate_high);
// Raises OverCap when the project's spend since `since` has passed the per-video limit.
void check_running(const std::string& project_dir, double since);

}  // namespace kestrio::core::spend
