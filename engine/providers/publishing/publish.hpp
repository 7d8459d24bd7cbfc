#pragma once
// Posting a finished video to the customer's own TikTok, YouTube and Instagram accounts through the
// publishing slot's provider. Nothing posts by itself: a post starts only through job_post with
// `confirmed` exactly true, which the window sends after the customer confirmed the accounts.
//
// Beside each video with stem S lie the files this module reads or keeps:
//   "S - description.txt"  the long-form build's description (makes the video long-form)
//   "S.txt", "S.jpg"       the shop export's caption and cover
//   "S.posted.json"        the post history: every per-account result, newest 200, so the same
//                          video is not sent to the same account twice by accident
//   ../script.json         the long-form script, when the video lies in a project's exports/
//
// This sits above the provider framework (it finds the publishing adapter in the registry) and
// uses the job queue below it.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/jobs.hpp"

namespace kestrio::providers::publish {

using Json = nlohmann::ordered_json;

// The statuses that count as already sent to an account.
extern const std::vector<std::string> POSTED;

// Where the active profile's publishing entry ({"id", "enabled", "config"} with the secrets filled
// in) comes from; nothing when the slot is not set up. The provider stack installs its lookup at
// start-up; until one is installed, posting reports that it is not set up.
using EntrySource = std::function<std::optional<Json>()>;
void set_entry_source(EntrySource source);
// Installs the provider stack's lookup: the active profile's "publishing" entry, resolved, or
// nothing when the profile has none. The engine calls it once at start-up.
void use_stack_entries();

// The path of a video's post history: "<stem>.posted.json" beside it.
std::filesystem::path history_file(const std::filesystem::path& video);
// The post records of a video, oldest first. A missing, unreadable or malformed file gives none;
// elements that are not objects are skipped.
std::vector<Json> history(const std::filesystem::path& video);
// Adds one per-account result to the history ({at, account_id, platform, account, status,
// public_url, submission_id, scheduled_time, error}), keeping the newest 200, written atomically.
// A failure to write is ignored: the post happened whatever the file says.
void remember(const std::filesystem::path& video, const Json& account, const Json& result);

// `text` cut to `limit` characters, at a line break or else a space in the last 40 % of the window
// when there is one; trailing white space removed; nothing added.
std::string fit(const std::string& text, std::size_t limit);
// The "title" of script.json in the parent of the video's folder when that folder is "exports".
std::string script_title(const std::filesystem::path& video);

// What the Post dialog opens with: {video, kind, title, seconds, vertical, size_mb, cover, text
// {youtube, tiktok, instagram}, ai, limits, notes, history (the last 20)}.
Json draft(const std::filesystem::path& video);

// {"provider": display name, "accounts": the provider's connected accounts}.
Json accounts();

// Of one post object only the post fields, in their order: account_id, platform, text, title,
// privacy, ai, notify, made_for_kids, own_brand, paid_partnership, no_comments, no_duet,
// no_stitch, cover_ms.
Json post_fields(const Json& raw);

// Checks a confirmed post request and submits the posting job (kind "publish", lane "quick", the
// video's path as its project). Every refusal is a ValueError or provider error with one sentence,
// and nothing is sent then. The check for a posting job of the same video that is still queued or
// running and the submission are one step, so two requests at once never both post.
std::shared_ptr<core::jobs::Job> job_post(const std::filesystem::path& video, const Json& body,
                                          core::jobs::Queue& queue = core::jobs::QUEUE);

}  // namespace kestrio::providers::publish
