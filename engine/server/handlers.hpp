#pragma once
// The route handlers that the server module answers itself. Each takes the parsed body and the
// query map and returns the JSON value sent with status 200.
#include <chrono>
#include <string>

#include "server/routes.hpp"

namespace kestrio::server {

Json h_health(const Json& body, const Query& query);

// The provider stack, keys and key help (stack_routes.cpp).
Json h_providers(const Json& body, const Query& query);
Json h_stack_get(const Json& body, const Query& query);
Json h_stack_put(const Json& body, const Query& query);
Json h_stack_slot(const Json& body, const Query& query);
Json h_stack_active(const Json& body, const Query& query);
Json h_stack_duplicate(const Json& body, const Query& query);
// PUT /keys: saves {provider, field, value} in the keychain (only a registered provider's secret
// field) and, for a non-empty value, switches the provider on in the active profile's lists.
Json h_key_put(const Json& body, const Query& query);
Json h_key_forget(const Json& body, const Query& query);
Json h_stack_ai_auto(const Json& body, const Query& query);
Json h_key_check(const Json& body, const Query& query);
Json h_key_guide(const Json& body, const Query& query);
// POST /providers/test: tests {id, config?} with the saved keys; a failure comes with advice.
Json h_test(const Json& body, const Query& query);
Json h_choices(const Json& body, const Query& query);
// The settings of a call made for one provider card (test, voice sample, choices): the
// provider's defaults, the body's "config" (object values left out) and the saved keys, then the
// card's non-empty settings once more.
Json card_call_config(const std::string& id, const Json& body);
// POST /providers/voice-sample (voice_sample_routes.cpp): a cached sample of a voice card.
Json h_voice_sample(const Json& body, const Query& query);
Json h_footage(const Json& body, const Query& query);
// GET /providers/health (provider_health.cpp): tests every switched-on provider of the active
// profile under one shared deadline.
Json h_health_providers(const Json& body, const Query& query);
Json health(std::chrono::milliseconds deadline = std::chrono::seconds(45));
// The system's file choosers (pick_routes.cpp).
Json h_pick_file(const Json& body, const Query& query);
Json h_pick_media(const Json& body, const Query& query);
Json h_reveal(const Json& body, const Query& query);

// First-run setup (setup_routes.cpp).
Json h_setup(const Json& body, const Query& query);
Json h_setup_done(const Json& body, const Query& query);
Json h_setup_starter(const Json& body, const Query& query);
Json h_setup_models(const Json& body, const Query& query);
Json h_setup_ollama(const Json& body, const Query& query);
Json h_setup_ollama_pull(const Json& body, const Query& query);

// Diagnostics and crash reports.
Json h_diag_report(const Json& body, const Query& query);
Json h_diag_send(const Json& body, const Query& query);
Json h_crash(const Json& body, const Query& query);
Json h_crash_settings(const Json& body, const Query& query);
Json h_crash_answer(const Json& body, const Query& query);
Json h_crash_ui(const Json& body, const Query& query);

// The jobs: the list (of one project with the query's `project`), one job with its whole log, and
// asking one to stop.
Json h_jobs(const Json& body, const Query& query);
Json h_job(const Json& body, const Query& query, const std::string& job_id);
Json h_job_cancel(const Json& body, const Query& query, const std::string& job_id);

// The build settings screen (build_routes.cpp): saving its draft, and the cost estimate of the
// next build from the saved options (GET, with an optional "graphics") or the screen's options.
Json h_job_build(const Json& body, const Query& query);
Json h_job_render_edits(const Json& body, const Query& query);
Json h_build_draft(const Json& body, const Query& query);
Json h_estimate(const Json& body, const Query& query);
Json h_estimate_options(const Json& body, const Query& query);

// The Spending screen: the summary with project names, and saving the limits.
Json h_spending(const Json& body, const Query& query);
Json h_spending_settings(const Json& body, const Query& query);
// POST /catalog/refresh: one refresh of the provider catalog (8 s time-out); never fails for the feed.
Json h_catalog_refresh(const Json& body, const Query& query);

// The Storage screen: the view, settings, the folder chooser, project archive, clean-up and
// restore (a job), and freeing up every finished video (storage_routes.cpp).
Json h_storage(const Json& body, const Query& query);
Json h_storage_settings(const Json& body, const Query& query);
Json h_pick_folder(const Json& body, const Query& query);
Json h_project_archive(const Json& body, const Query& query);
Json h_project_clean(const Json& body, const Query& query);
Json h_project_restore(const Json& body, const Query& query);
Json h_free_up_finished(const Json& body, const Query& query);
// Keeping a finished video's footage, and My Media's watch folders and indexing
// (library_routes.cpp).
Json h_keep_offer(const Json& body, const Query& query);
Json h_keep(const Json& body, const Query& query);
Json h_library_add(const Json& body, const Query& query);
Json h_library_scan(const Json& body, const Query& query);
Json h_library_remove(const Json& body, const Query& query);
// The long-form project list, the project screen and the script panel (project_routes.cpp).
Json h_projects(const Json& body, const Query& query);
Json h_project_create(const Json& body, const Query& query);
Json h_project(const Json& body, const Query& query);
Json h_project_rename(const Json& body, const Query& query);
Json h_project_voice(const Json& body, const Query& query);
Json h_job_own_voice(const Json& body, const Query& query);
Json h_own_voice_clear(const Json& body, const Query& query);
Json h_project_delete_view(const Json& body, const Query& query);
Json h_project_trash(const Json& body, const Query& query);
Json h_script_import(const Json& body, const Query& query);
// POST /project/script/upload: the file comes as base64 in the JSON body, so this route alone
// takes bodies up to kScriptUploadBodyBytes.
Json h_script_upload(const Json& body, const Query& query);
Json h_script_beats(const Json& body, const Query& query);
Json h_script_lock(const Json& body, const Query& query);
Json h_script_clear(const Json& body, const Query& query);
Json h_candidate(const Json& body, const Query& query);
// The script panel's writing jobs (writing_routes.cpp): each answers with the job's view.
Json h_job_generate(const Json& body, const Query& query);
Json h_job_improve(const Json& body, const Query& query);
Json h_job_rewrite(const Json& body, const Query& query);
Json h_job_factcheck(const Json& body, const Query& query);
Json h_job_voicecheck(const Json& body, const Query& query);
Json h_job_voicefix(const Json& body, const Query& query);
Json h_job_angles(const Json& body, const Query& query);
Json h_channel(const Json& body, const Query& query);
// The names of the channels the customer has made, for the channel pickers (channel_routes.cpp).
Json h_channels(const Json& body, const Query& query);
// Room for the largest script file in base64 (20,000,000 bytes make 26,666,668 characters, a
// little more with line breaks) and the rest of the body.
inline constexpr std::size_t kScriptUploadBodyBytes = 28'000'000;

// The Build page's smaller panels (page_routes.cpp): the channel's accuracy confirmation (GET,
// and PUT with {dir, on}) and the presenter's own lines (GET with the query's dir; POST with the
// query's or the body's dir and the body's "repick").
Json h_channel_settings(const Json& body, const Query& query);
Json h_confirm_accuracy(const Json& body, const Query& query);
Json h_presenter_lines(const Json& body, const Query& query);

// Removing the app: what it would delete, and doing it (the engine then ends 3 s later unless the
// body's `stay` is true).
Json h_uninstall_view(const Json& body, const Query& query);
Json h_uninstall(const Json& body, const Query& query);

}  // namespace kestrio::server
