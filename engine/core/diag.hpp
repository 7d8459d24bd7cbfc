#pragma once
// The diagnostics log: every problem the engine notes gets a scrubbed entry in
// <data>/logs/errors.jsonl and a six-digit report number the customer can quote ("Report 7F3A2C").
// The "Copy details" text and the "Send to support" bundle are read back from it. Everything this
// module writes or hands out passes through scrub() first.
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace kestrio::core::diag {

using Json = nlohmann::ordered_json;

// The most the current log file holds after an append; a line that would take it further first
// moves the file aside to errors.1.jsonl (one older file, never a third).
inline constexpr std::uintmax_t MAX_BYTES = 1000000;
// The most characters a serialised support bundle may have before old log entries are dropped.
inline constexpr std::size_t MAX_SEND = 1500000;

// The engine's one text cleaner: secret query parameters, secret header and field values,
// authorization credentials, common key shapes and Google API keys are blanked with "…", and the
// home folder is shown as "~". Keeps no state; never throws for text.
std::string scrub(std::string_view text);

// <data>/logs/errors.jsonl, the logs folder created when missing (a failure to create it throws).
std::filesystem::path log_file();

// The optional parts of a record.
struct Details {
  std::string message = "";  // used instead of the error's text when not empty
  // Short facts, in order; keys that look secret are dropped, values are scrubbed and cut.
  std::vector<std::pair<std::string, std::string>> context = {};
  std::string level = "error";  // "error" is also echoed on stderr; "warning" is not
};

// Saves one scrubbed entry {id, time, level, where, type, message, context, traceback} and returns
// its report number: six upper-case hexadecimal digits from three random bytes. A log file that
// can't be written loses the entry silently; the number is still returned. Throws only when the
// data folder can't be made.
std::string record(std::string_view where, std::exception_ptr err = nullptr, const Details& details = {});

// The newest `n` entries of both log files, oldest first. Unreadable files and lines are skipped.
std::vector<Json> recent(std::size_t n = 30);

// The newest entry with report number `rid` (blanks and letter case ignored) among the newest
// 2000; nothing for an empty number.
std::optional<Json> find(std::string_view rid);

// The "Copy details" text: a scrubbed plain-text problem report about report `rid` and what the
// app showed (`message`), with the versions, the system, the providers switched on and the
// recent problems.
std::string report(std::string_view rid = "", std::string_view message = "");

// The "Send to support" bundle: the report, recent log entries, setup checks, machine facts, the
// customer's note and up to five job views (objects with kind, status, error and log).
Json bundle(std::string_view rid = "", std::string_view message = "", std::string_view note = "",
            const std::vector<Json>& jobs = {});

// What the send routes answer in a build made without a crash or support endpoint.
inline constexpr const char* SENDING_NOT_SET_UP =
    "Sending reports isn't set up in this build. Use Copy details to share what happened.";

// Sends one support bundle to the support endpoint and answers {ok, ref, message}. Never throws
// for a network failure; the customer always gets a sentence and a reference. Without a support
// endpoint nothing is built or sent: ValueError SENDING_NOT_SET_UP.
Json send(std::string_view rid = "", std::string_view message = "", std::string_view note = "",
          std::string_view reply_to = "", const std::vector<Json>& jobs = {});

// The support endpoint in use: KESTRIO_SUPPORT_URL when set and not empty (tests point it at a
// local fake), else the one this build was made with (the KESTRIO_SUPPORT_ENDPOINT build
// setting); empty when neither is set.
std::string report_url();

// The first-run setup checks that the support bundle carries. Set once at start-up by the module
// that owns them; until then the bundle's setup member is empty.
void set_setup_checks(std::function<Json()> checks);

namespace detail {
// The provider stack document as the stack module reads it (upgraded; a new install's defaults
// when nothing is saved). Throws when the file can't be read or is not JSON.
Json stack_document();
// A profile slot's value as its list of entry objects: a list stays a list, another non-empty
// value is a list of one, and anything that is not an object is left out.
std::vector<Json> slot_entries(const Json& value);
// An entry counts as switched on when `enabled` is missing or true and its `id` is text.
bool switched_on(const Json& entry);
// The spellings of the home folder (the system's, HOME, USERPROFILE; with "/" for "\\", and
// behind "/private" for a macOS home), longest first.
std::vector<std::string> home_variants();
// The customer's likely user names (the home folders' last parts, USER, USERNAME, LOGNAME; three
// characters or more), longest first.
std::vector<std::string> user_names();
// E-mail addresses become "<email>".
std::string hide_emails(std::string_view text);
// User names become "<user>" where no ASCII letter or digit touches them.
std::string hide_user_names(std::string_view text);
// One JSON POST through the general HTTP client, the answer's body left unread: returns the
// status; throws base::http::ClientError when no answer came.
int post_json(const std::string& url, const std::string& body, const std::string& user_agent, double timeout_seconds);
}  // namespace detail

}  // namespace kestrio::core::diag
