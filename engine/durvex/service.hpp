#pragma once
// The long-form service's Storage screen and removal operations: each is called by one engine
// route and answers at once with a view, except the restore, which runs as a job.
#include <array>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/project.hpp"
#include "durvex/memory.hpp"
#include "durvex/script.hpp"
#include "durvex/styles.hpp"

namespace kestrio::core::jobs {
class Job;
}
namespace kestrio::core::storage {
struct Fetchers;
}

namespace kestrio::durvex::service {

using Json = nlohmann::ordered_json;

// Opens a project folder for a request ("~" expanded, made absolute, links resolved). ValueError
// "Projects must live in the Kestrio projects folder." when it doesn't lie strictly below a
// project root (unless PRAMBLE_ALLOW_ANY_PROJECT is exactly "1"), then "That project folder no
// longer exists." when it holds no project.json. The fence comes first, so nothing outside the
// projects folders is looked at for a request.
core::project::Project open_project(const std::string& path);

// ---- Projects and their script ------------------------------------------------------------------

// The side files a finished export may have, in the order the project screen lists them: the
// ending appended to the video's name without ".mp4" (".mp4" is the video itself) and the sentence
// shown beside the file.
inline constexpr std::array<std::pair<const char*, const char*>, 5> EXPORT_FILES = {{
    {".mp4", "The finished video. Upload this."},
    {".srt", "Captions, for uploading as subtitles (even if they're not on the picture)."},
    {" - description.txt", "A ready-made description with the footage credits the licences ask for."},
    {" - full credits.txt",
     "Every footage credit with its link, when they didn't all fit in the description: paste it as a pinned comment."},
    {" - pictures from web pages.txt", "Every web page pictures came from: check you may use them."},
}};
// The most bytes an uploaded script file may hold.
inline constexpr std::size_t UPLOAD_LIMIT = 20'000'000;
// The default channel's name.
inline constexpr const char* DEFAULT_CHANNEL = memory::DEFAULT;

// The folder new projects go into, made when missing.
std::filesystem::path projects_root();
// A folder name from a title: letters, numbers, "_", "-" and blanks kept, trimmed ("Untitled"
// when nothing is left), at most 60 characters.
std::string slug(const std::string& name);
// One card per project of every project root, newest first: {dir, name, mode, updated, video,
// archived}. A project whose project.json can't be read or has no timeline is left out.
std::vector<Json> list_projects();
// Makes a project folder under projects_root() named from `name` (" (2)", " (3)" ... when taken)
// and answers with its screen state. ValueError "mode must be snarble, durvex or shop" first.
Json create_project(const std::string& name, const std::string& mode = "durvex", const std::string& channel = "");
// The channel the project belongs to: its stored channel trimmed, or the default channel.
std::string channel_of(const core::project::Project& p);
// A job of `kind` and `title` on the quick lane for the project, whose paid calls are filed under
// the project's spending.
std::shared_ptr<core::jobs::Job> submit(const core::project::Project& p, const std::string& kind,
                                        const std::string& title, std::function<Json(core::jobs::Job&)> work);

// The "own_voice" job ("Your recording: <file name>"): the recording at `file` becomes the
// project's narration, transcribed with the active transcription service; its result is the
// Build step's own-recording view. BuildError "Wait for the build to finish before changing the
// voice." while the project builds; the stack's own error when no transcription service is set.
std::shared_ptr<core::jobs::Job> job_own_voice(const std::string& path, const std::string& file);
// Back to the voice service (the recording stays in the project folder); the project view. The
// same BuildError while the project builds.
Json clear_own_voice(const std::string& path);

// The Build page's Voice menu: {"service": {id, name, field, live, options} or null, "voice": the
// voice chosen for this video ("" for the default), "default": the voice used otherwise, and
// "from_kit" with a service}. A provider stack that can't be read counts as no Settings voice.
Json voice_info(const core::project::Project& p);
// Stores the narrator voice of this video on the menu's service ("" goes back to the default) and
// answers with the project view. BuildError while a build of the project is queued or running;
// ValueError "That voice isn't valid." past 200 characters, "Pick a voice service in Settings
// first." without a service to show; nothing changes then.
Json set_voice(const std::string& path, const std::string& voice);
// Stores the channel (trimmed; the default channel when blank); the screen state.
Json set_channel(const std::string& path, const std::string& channel);
// Stores the first 80 characters of the name with white space collapsed as the shown name;
// {dir, name}. ValueError "Type a name for the project." for a blank name.
Json rename_project(const std::string& path, const std::string& name);
// The project, when it sits directly in a projects folder; ValueError "Only a project folder
// inside the Kestrio projects folder can be moved to the Trash." otherwise.
core::project::Project trashable(const std::string& path);
// What moving the project to the Trash would remove: {dir, name, folder, size, usage, videos,
// trash, busy}.
Json delete_view(const std::string& path);
// Moves the project folder to the Trash: {trashed, name, size, trash}. Refused while a job of the
// project is queued or running, and with the Trash's own reason when it refuses.
Json trash_project(const std::string& path);

// The project's script.json, validated; nothing when there is none.
std::optional<script::Script> load_script(const core::project::Project& p);
// Writes script.json whole (through script.json.tmp) under the project's folder lock.
void save_script(const core::project::Project& p, const script::Script& sc);
// The script record with "words" and "runtime" added; null for none.
Json script_view(const std::optional<script::Script>& sc);
// The side files of one video that exist, in EXPORT_FILES order: {path, name, what}.
Json export_files(const std::optional<std::filesystem::path>& video);
// Everything the project screen shows, in one mapping.
Json get_project(const std::string& path);

// The script panel's changes; each answers with the project screen state.
Json import_text(const std::string& path, const std::string& text, const std::string& title = "");
Json import_upload(const std::string& path, const std::string& name, const std::string& data_b64);
Json edit_beats(const std::string& path, const Json& beats);
Json clear_script(const std::string& path);
Json set_locked(const std::string& path, bool locked);
Json accept_candidate(const std::string& path, bool accept);

// ---- Writing jobs (each on the "quick" lane, spend filed under the project) ---------------------------

// The saved style with that id (none when no saved style has it); without an id, the channel
// brain's writing style (none when it has nothing to say or can't be read).
std::optional<styles::Style> style_for(const std::optional<std::string>& style_id, const std::string& channel);
// What a new script on the channel is told besides its topic: what the channel's other videos
// already used, what the channel is about in its owner's words, and the customer's learned habits;
// the non-empty ones one blank line apart.
std::string for_writer(const std::string& channel, const core::project::Project& p);
// Each point as text, trimmed; blank ones dropped; the first 20 kept.
std::vector<std::string> clean_points(const Json& points);

// "angles" job ("Angles: <topic>"): proposes `n` angles and writes angles.json. ValueError
// "Enter a topic." for a blank topic.
std::shared_ptr<core::jobs::Job> job_angles(const std::string& path, const std::string& topic, const std::string& tone = "",
                                            const std::string& audience = "", const Json& urls = Json::array(), int n = 5,
                                            const Json& points = Json::array(), const std::string& structure = "",
                                            const std::string& hook = "", bool links_only = false);
// "generate" job ("Write: <topic>"): writes the script. ScriptLocked "Unlock the script before
// writing a new one." while the script is locked; a ValueError for an angle that doesn't validate.
std::shared_ptr<core::jobs::Job> job_generate(const std::string& path, const std::string& topic, double minutes = 8.0,
                                              const std::string& tone = "", const std::string& audience = "",
                                              const std::optional<std::string>& style_id = std::nullopt,
                                              const Json& urls = Json::array(), const Json& angle = nullptr,
                                              const Json& points = Json::array(), const std::string& structure = "",
                                              const std::string& hook = "", bool links_only = false);
// "improve" job ("Improve draft"): the improved draft becomes script_candidate.json.
std::shared_ptr<core::jobs::Job> job_improve(const std::string& path, const std::string& draft,
                                             const std::optional<std::string>& style_id = std::nullopt,
                                             std::optional<long long> target_words = std::nullopt);
// "rewrite" job ("Rewrite (<mode>)"): the chosen adjacent beats rewritten.
std::shared_ptr<core::jobs::Job> job_rewrite(const std::string& path, const std::vector<std::string>& beat_ids,
                                             const std::string& mode = "rewrite", const std::string& instruction = "");
// "factcheck" job ("Fact-check"): every claim judged and stored as the script's "fact" flags.
std::shared_ptr<core::jobs::Job> job_fact_check(const std::string& path, const std::string& topic = "");
// "analyse" job ("Sounds like you?"): the script checked against the channel brain's voice; the
// result is kept with the script and is the job's result. ValueError "Write or import a script
// first." without a script.
std::shared_ptr<core::jobs::Job> job_voice_check(const std::string& path);
// "rewrite" job ("Fix lines in your voice"): the lines the last voice check flagged (only those of
// `beat_ids` when given) rewritten in the channel's voice, saved and checked again; {fixed, voice}.
std::shared_ptr<core::jobs::Job> job_voice_fix(const std::string& path,
                                               const std::optional<std::vector<std::string>>& beat_ids = std::nullopt);

// ---- Build page pieces (page_service.cpp) --------------------------------------------------------

// The accuracy confirmation of the project's channel: {channel, footage, confirm_accuracy}. A
// channel settings file that doesn't validate fails with its error.
Json channel_settings(const std::string& path);
// Sets the channel's confirm_accuracy (it holds for every project of the channel) and answers
// with channel_settings read afresh.
Json set_confirm_accuracy(const std::string& path, bool on);
// The "Your presenter lines" card: {"on": false} unless the channel's presenter mode is "own";
// without a script or beats {on, consent, lines: [], folder: "", request: ""}; otherwise the
// presenter lines of the script as it will be voiced (picked afresh first when `repick`), the
// presenter folder (made when missing), the request note's path ("" without lines) and the
// request text, which is written to "lines for Claude.txt" in that folder when there are lines
// and the note holds other text.
Json presenter_lines(const std::string& path, bool repick = false);

// ---- Build settings and cost (build_service.cpp) -------------------------------------------------

// The cost estimate of the project's next build with `options` (null or an object) laid over its
// saved build options; nothing is changed.
Json build_estimate(const std::string& path, const Json& options);
// The spending check before a build is queued, so a build over a limit is refused before any paid
// call: unless the merged options (the saved build options with `options` over them) hold a true
// "allow_over_cap", the high end of the build's estimate goes to core::spend::check_start, which
// raises OverCap with the "Build anyway" sentence.
void check_build_spend(const std::string& path, const Json& options);
// Saves the build settings screen as the customer leaves it: the keys of `options` that are build
// option fields (not "refind" or "allow_over_cap"), values as sent, checked as BuildOptions (a bad
// value is refused and nothing is written), in build_draft.json (indent 1), replacing the whole
// draft. project.json is not touched.
void set_build_draft(const std::string& path, const Json& options);

// "Build my video": refuses (before any job is made) a script that isn't approved, options that
// aren't valid, a build this version can't make, a project with a build or render still queued or
// running, and, unless the options allow it, an estimate over the spending caps; then submits the
// "build" job on the render lane ("Build: <title or project name>"), whose result is the build's.
std::shared_ptr<core::jobs::Job> job_build(const std::string& path, const Json& options);
// "Render my video": the planned build's render when the project's last build stopped before
// rendering ("Render: <name>"), else the saved timeline rendered over the last export ("Render
// edits: <name>"); one "render" job on the render lane. Refused while the project has a build or
// render queued or running.
std::shared_ptr<core::jobs::Job> job_render_edits(const std::string& path);

// A "build" job of the project is queued or running.
bool building(const core::project::Project& project);
// exports/ holds a *.mp4 and project.json (`data` when given, else read now) has no true "planned".
bool finished(const core::project::Project& project, const Json* data = nullptr);

// Everything the Storage screen shows: {disk, projects_dir, drives, projects (largest first),
// kept, folders, remembered, cache, speed, settings, indexing}.
Json storage_view();
// Saves the settings (refusals as core::storage::save_settings), prunes the model cache when
// `changes` holds cache_cap_gb, and answers with a fresh view.
Json storage_settings(const Json& changes);
// {"path": the folder chosen, or null}; an empty prompt shows "Choose a folder".
Json pick_folder(const std::string& prompt = "");
// Archives a project that is not building: {"freed"}. ValueError "Wait for the build to finish
// before archiving." while it builds.
Json project_archive(const std::string& path);
// Frees what a finished video can do without, or tidies any other project like the end of a
// build (its own render cache included); the view with "freed". ValueError "Wait for the build
// to finish." while it builds.
Json project_clean(const std::string& path);
// Frees every finished, not archived, not building project; the view with "freed" and "videos".
Json free_up_finished();
// Submits the "restore" job of the project on the render lane.
std::shared_ptr<core::jobs::Job> job_project_restore(const std::string& path);

// How restore fetches files: FFmpeg through the runner, whole files through the network layer.
core::storage::Fetchers fetchers();

// At start-up: the indexing job when videos have shots from an older detector, or when the
// picture search is installed and ready items were never read by it. Never throws.
void reshoot_in_background();
// What keeping the project's footage would copy (core::keep::offer).
Json keep_offer(const std::string& path);
// Saves keep_footage ("always" or "ask") when `always` is given, then submits the "keep" job
// ("Keep footage: <name>", render lane) that runs core::keep::keep with `dest` (empty: none).
std::shared_ptr<core::jobs::Job> job_keep(const std::string& path, const std::string& dest, std::optional<bool> always);

// The library indexing job ("library_index", "Reading your clips", index lane): the running one
// when there is one, else a new one that scans the watch folders, reads every pending item (no
// transcripts), reads pictures the picture search never saw and finds stale shots again, giving
// way to renders. `note` is logged when a new job starts.
std::shared_ptr<core::jobs::Job> job_library_index(const std::string& note = "");
// Watches a folder of the customer's clips, then the indexing job with "Found <n> new file(s) in
// <path>". ValueError "Confirm you have the rights to use the clips in that folder." first.
std::shared_ptr<core::jobs::Job> job_library_add(const std::string& folder, bool rights_ack);
// Stops watching a folder (and drops it from clip_folders); the storage view.
Json library_remove_folder(const std::string& fid);

// The removal plan, unchanged.
Json uninstall_view();
// Refuses (core::uninstall::Refused "Wait for "<title>" to finish (or stop it) before removing
// Kestrio.") while any job is queued or running, naming the newest; otherwise runs the removal
// with every provider's secret fields.
Json uninstall(bool keys = false, bool projects = false);

}  // namespace kestrio::durvex::service
