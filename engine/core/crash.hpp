#pragma once
// Opt-in crash reports. Every unexpected failure the engine notices (a request, a job, an engine
// thread, the app window, a crash note the desktop program left behind) is handed to capture(),
// which builds a hard-scrubbed report record, counts it once per signature and local day, and
// keeps it in a small outbox (<data>/crash/outbox.json). flush() sends the outbox to the crash
// endpoint, but only what the customer allowed: everything while the mode is "on", otherwise only
// a report the customer chose to send once. Nothing secret or personal leaves the machine.
//
// The crash folder holds settings.json, outbox.json and sends.json, read and written only here.
#include <cstddef>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace kestrio::base {
class Regex;
}

namespace kestrio::core::crash {

using Json = nlohmann::ordered_json;

inline constexpr int SCHEMA = 1;
inline constexpr std::size_t MAX_STACK = 8000;     // characters of a stack a report keeps (the last)
inline constexpr std::size_t MAX_MESSAGE = 1000;   // characters of a message a report keeps (the first)
inline constexpr std::size_t LOG_LINES = 100;      // log lines a report keeps (the last)
inline constexpr std::size_t MAX_SENDS_PER_DAY = 10;  // deliveries in any 86400 s
inline constexpr std::size_t MAX_NEW_PER_DAY = 25;    // new outbox entries per local day
inline constexpr std::size_t MAX_OUTBOX = 50;         // entries the outbox keeps
inline constexpr int KEEP_DAYS = 7;                   // days an entry stays after its last sighting

// The crash scrubber: diag::scrub first, then vendor key shapes, web tokens, address queries,
// secret-like assignments, e-mail addresses, every spelling of the home folder, the given names
// (hashed), file paths other than code and system paths (hashed, extension kept), user names and
// long hexadecimal and base64-like runs.
std::string scrub(std::string_view text, const std::vector<std::string>& names = {});
// The same over a JSON value: texts scrubbed, lists in order, objects without secret-looking keys.
Json scrub_obj(const Json& value, const std::vector<std::string>& names);

// What a caller knows about one crash. Texts are cut and scrubbed by build().
struct Fields {
  std::string error_type = "";
  std::string message = "";
  std::string stack = "";
  std::string where = "";
  std::string job = "";
  std::string step = "";
  std::vector<std::string> log = {};
  std::string report_id = "";
  std::vector<std::string> names = {};                          // project, file and job names to hide
  std::vector<std::pair<std::string, std::string>> extra = {};  // free-form facts, scrubbed
};

// The scrubbed, size-bounded report record, keys in their fixed order, `signature` last.
Json build(std::string_view source, const Fields& fields);
// The grouping key of a crash: 16 lower-case hex digits over the source, type, where and the last
// six stack frames (or, without frames, the message with numbers and placeholders folded).
std::string signature(std::string_view source, std::string_view error_type, std::string_view where,
                      std::string_view stack, std::string_view message = "");
// Slot to the provider ids switched on in the active profile; {} on any failure.
Json providers();

// KESTRIO_CRASH_URL when set and not empty, else the crash endpoint this build was made with
// (the KESTRIO_CRASH_ENDPOINT build setting); read on every call. Empty when neither is set:
// reports are then kept and shown, never sent.
std::string crash_url();
// {"mode", "asked", "url"}: the stored mode when it is "unset", "on" or "off", else "unset".
Json settings();
// Stores "on" or "off" (else ValueError "Crash reports are either on or off."); "off" drops every
// waiting report (only "sent" and "refused" entries stay). Returns view().
Json set_mode(std::string_view mode);

// Records one crash in the outbox and returns the report's signature; nothing while crash reports
// are "off", and nothing (never an exception) when anything fails. With `err`, empty fields are
// filled from the error: its traceback, type name and text. `now` is for tests.
std::optional<std::string> capture(std::string_view source, std::exception_ptr err = nullptr,
                                   const Fields& fields = {}, std::optional<double> now = std::nullopt);

// What the job queue knows about a job that failed unexpectedly.
struct JobFacts {
  std::string kind;
  std::string title;
  std::string stage;
  std::string project;             // the project folder, or empty
  std::vector<std::string> lines;  // the job's log lines, oldest first
};
// Captures a job's unexpected failure with source "job", hiding the project's folder name, the
// project's own name and a title that is not generic. Never throws.
void from_job(const JobFacts& job, std::exception_ptr err, std::string_view report_id = "");
// Captures an uncaught error of the app window from its JSON body; the signature or nothing.
std::optional<std::string> from_ui(const Json& body);

// The send step: true when delivered, false when it failed; a refusal by the endpoint (a 4xx other
// than 429, or an address that can't be used) throws base::ValueError "refused <status>".
using Poster = std::function<bool(const Json& payload)>;

struct FlushOptions {
  std::optional<std::string> only = std::nullopt;  // send just this entry, whatever the mode and retry time
  Poster post = nullptr;                           // the default posts to crash_url()
  bool wait = true;                                // wait for a flush that is already running
};
// Sends what is due, oldest first, at most MAX_SENDS_PER_DAY in any 24 hours, backing off after a
// failure. A delivered entry becomes "sent" (or "update" when it was seen again meanwhile); one the
// endpoint refused becomes "refused" and is never tried again nor counted as a delivery. Returns
// {"sent", "waiting"}, waiting being the entries neither sent nor refused.
Json flush(std::optional<double> now = std::nullopt, const FlushOptions& options = {});
// Runs flush(wait=false) on a new "crash-send" daemon thread; errors are swallowed.
void flush_in_background();

// The state the app shows: {mode, asked, waiting, ask, sends_today, endpoint}.
Json view();
// The customer's answer to "Send a crash report?": "always", "once" or "never" (else ValueError
// "Choose Always send, Just this once or Never."). Returns view(). Without a crash endpoint
// "always" and "once" are refused with diag::SENDING_NOT_SET_UP and change nothing.
Json answer(std::string_view item_id, std::string_view choice);
// A made-up report built like a real one, for the settings screen.
Json sample();

// Reads the desktop program's crash notes (in `folder`, else KESTRIO_SHELL_CRASHES) once: the
// first 20 by name become captures, and every note file is removed. Only files named like notes
// ("engine-<ms>.json", "shell-<ms>.json", or "<ms>-engine.json", "<ms>-shell.json") are read or
// removed. Returns the number handed to capture.
int ingest_shell(const std::filesystem::path& folder = {});

// Once per process: routes exceptions escaping engine threads to capture("thread", ...) and starts
// the "crash-reports" thread, which reads the crash notes and then flushes every 600 seconds.
void install();

namespace detail {
Json read(const std::string& name, const Json& fallback);
void write(const std::string& name, const Json& value);
Json outbox();
std::string today(double now);
double next_day(double now);
std::vector<double> sends(double now);
Json payload(const Json& item);
std::vector<std::string> frames(std::string_view stack);
std::string hide_path(std::string_view path);
bool is_code(std::string_view path);
std::string h(std::string_view text);
std::string summary(const Json& report);
std::pair<std::string, std::string> last_exception(const std::vector<std::string>& lines);
// Waits until every "crash-send" thread started so far has ended (tests end with it, so that no
// send outlives the data folder it was started for).
void wait_idle();
std::vector<std::string> traceback_lines(const std::vector<std::string>& lines);
// One case-insensitive alternation of `names` taken literally, group i+1 for names[i]; nullptr
// for no names. Kept per list of names, so a capture compiles it once.
std::shared_ptr<const base::Regex> names_pattern(const std::vector<std::string>& names);
}  // namespace detail

}  // namespace kestrio::core::crash
