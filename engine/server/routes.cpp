#include "server/routes.hpp"

#include <nlohmann/json.hpp>

#include <stdexcept>

#include "server/handlers.hpp"

namespace kestrio::server {
namespace {

constexpr std::string_view kGroup = "(\\w+)";

bool is_word(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Adapts a handler that takes no groups.
RouteHandler plain(Json (*fn)(const Json&, const Query&)) {
  return [fn](const Json& body, const Query& query, const Groups&) { return fn(body, query); };
}

// Adapts a handler that takes the one group of its pattern (a job id).
RouteHandler one_group(Json (*fn)(const Json&, const Query&, const std::string&)) {
  return [fn](const Json& body, const Query& query, const Groups& groups) {
    return fn(body, query, groups.at(0).value_or(""));
  };
}

std::vector<Route> build_routes() {
  std::vector<Route> table;
  const auto add = [&](std::string method, std::string pattern, RouteHandler handler, std::size_t max_body = 0) {
    table.push_back(Route{std::move(method), PathPattern(std::move(pattern)), std::move(handler), max_body});
  };
  add("GET", "/health", plain(&h_health));
  add("GET", "/providers", plain(&h_providers));
  add("GET", "/stack", plain(&h_stack_get));
  add("PUT", "/stack", plain(&h_stack_put));
  add("PUT", "/stack/slot", plain(&h_stack_slot));
  add("PUT", "/stack/active", plain(&h_stack_active));
  add("POST", "/stack/profiles", plain(&h_stack_duplicate));
  add("PUT", "/keys", plain(&h_key_put));
  add("POST", "/keys/forget", plain(&h_key_forget));
  add("PUT", "/stack/ai_auto", plain(&h_stack_ai_auto));
  add("POST", "/keys/check", plain(&h_key_check));
  add("GET", "/keys/guides", plain(&h_key_guide));
  add("POST", "/providers/test", plain(&h_test));
  add("POST", "/providers/voice-sample", plain(&h_voice_sample));
  add("POST", "/providers/choices", plain(&h_choices));
  add("GET", "/setup", plain(&h_setup));
  add("POST", "/setup/done", plain(&h_setup_done));
  add("POST", "/setup/starter", plain(&h_setup_starter));
  add("POST", "/setup/models", plain(&h_setup_models));
  add("GET", "/setup/ollama", plain(&h_setup_ollama));
  add("POST", "/setup/ollama/pull", plain(&h_setup_ollama_pull));
  add("GET", "/diagnostics/report", plain(&h_diag_report));
  add("POST", "/diagnostics/send", plain(&h_diag_send));
  add("GET", "/diagnostics/crash", plain(&h_crash));
  add("PUT", "/diagnostics/crash/settings", plain(&h_crash_settings));
  add("POST", "/diagnostics/crash/answer", plain(&h_crash_answer));
  add("POST", "/diagnostics/crash/ui", plain(&h_crash_ui));
  add("POST", "/footage/search", plain(&h_footage));
  add("GET", "/providers/health", plain(&h_health_providers));
  add("POST", "/catalog/refresh", plain(&h_catalog_refresh));
  add("POST", "/pick/file", plain(&h_pick_file));
  add("POST", "/pick/media", plain(&h_pick_media));
  add("POST", "/reveal", plain(&h_reveal));
  add("GET", "/jobs", plain(&h_jobs));
  add("GET", "/jobs/(\\w+)", one_group(&h_job));
  add("POST", "/jobs/(\\w+)/cancel", one_group(&h_job_cancel));
  add("GET", "/projects", plain(&h_projects));
  add("POST", "/projects", plain(&h_project_create));
  add("GET", "/project", plain(&h_project));
  add("PUT", "/project/name", plain(&h_project_rename));
  add("GET", "/project/delete", plain(&h_project_delete_view));
  add("POST", "/project/trash", plain(&h_project_trash));
  add("POST", "/project/script/import", plain(&h_script_import));
  add("POST", "/project/script/upload", plain(&h_script_upload), kScriptUploadBodyBytes);
  add("PUT", "/project/script/beats", plain(&h_script_beats));
  add("PUT", "/project/script/lock", plain(&h_script_lock));
  add("POST", "/project/script/clear", plain(&h_script_clear));
  add("POST", "/project/script/candidate", plain(&h_candidate));
  add("POST", "/project/jobs/generate", plain(&h_job_generate));
  add("POST", "/project/jobs/improve", plain(&h_job_improve));
  add("POST", "/project/jobs/rewrite", plain(&h_job_rewrite));
  add("POST", "/project/jobs/factcheck", plain(&h_job_factcheck));
  add("POST", "/project/jobs/voicecheck", plain(&h_job_voicecheck));
  add("POST", "/project/jobs/voicefix", plain(&h_job_voicefix));
  add("POST", "/project/jobs/angles", plain(&h_job_angles));
  add("POST", "/project/jobs/own-voice", plain(&h_job_own_voice));
  add("POST", "/project/own-voice/clear", plain(&h_own_voice_clear));
  add("GET", "/channels", plain(&h_channels));
  add("PUT", "/project/channel", plain(&h_channel));
  add("POST", "/project/jobs/build", plain(&h_job_build));
  add("POST", "/project/jobs/render", plain(&h_job_render_edits));
  add("GET", "/project/channel-settings", plain(&h_channel_settings));
  add("PUT", "/project/channel-settings/confirm", plain(&h_confirm_accuracy));
  add("PUT", "/project/build-draft", plain(&h_build_draft));
  add("GET", "/project/presenter-lines", plain(&h_presenter_lines));
  add("POST", "/project/presenter-lines", plain(&h_presenter_lines));
  add("GET", "/project/estimate", plain(&h_estimate));
  add("POST", "/project/estimate", plain(&h_estimate_options));
  add("POST", "/project/voice", plain(&h_project_voice));
  add("GET", "/storage", plain(&h_storage));
  add("PUT", "/storage/settings", plain(&h_storage_settings));
  add("POST", "/storage/pick-folder", plain(&h_pick_folder));
  add("POST", "/storage/project/archive", plain(&h_project_archive));
  add("POST", "/storage/project/clean", plain(&h_project_clean));
  add("POST", "/storage/project/restore", plain(&h_project_restore));
  add("POST", "/storage/free-up", plain(&h_free_up_finished));
  add("GET", "/storage/keep", plain(&h_keep_offer));
  add("POST", "/storage/keep", plain(&h_keep));
  add("POST", "/library/folders", plain(&h_library_add));
  add("POST", "/library/scan", plain(&h_library_scan));
  add("POST", "/library/folders/remove", plain(&h_library_remove));
  add("GET", "/spending", plain(&h_spending));
  add("PUT", "/spending/settings", plain(&h_spending_settings));
  add("GET", "/uninstall", plain(&h_uninstall_view));
  add("POST", "/uninstall", plain(&h_uninstall));
  add("POST", "/pick/folder", plain(&h_pick_folder));
  return table;
}

}  // namespace

PathPattern::PathPattern(std::string pattern) : text_(std::move(pattern)) {
  std::size_t start = 0;
  while (true) {
    const std::size_t at = text_.find(kGroup, start);
    literals_.push_back(text_.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) break;
    start = at + kGroup.size();
  }
  // Only plain text and whole-word groups are supported; a group must be followed by a non-word
  // character (or the end) so that the greedy group match needs no backtracking.
  for (std::size_t i = 0; i < literals_.size(); ++i) {
    const std::string& lit = literals_[i];
    const bool bad_text = lit.find_first_of("()[]{}\\*+?|^$") != std::string::npos;
    const bool glued = i > 0 && !lit.empty() && is_word(lit.front());
    if (bad_text || glued) throw std::invalid_argument("unsupported route pattern: " + text_);
  }
}

std::optional<Groups> PathPattern::match(std::string_view path) const {
  Groups groups;
  std::size_t pos = 0;
  for (std::size_t i = 0; i < literals_.size(); ++i) {
    const std::string& lit = literals_[i];
    if (path.substr(pos, lit.size()) != lit) return std::nullopt;
    pos += lit.size();
    if (i + 1 == literals_.size()) break;
    // A group takes the longest run of word characters (the next literal never starts with one).
    std::size_t end = pos;
    while (end < path.size() && is_word(path[end])) ++end;
    if (end == pos) return std::nullopt;
    groups.emplace_back(std::string(path.substr(pos, end - pos)));
    pos = end;
  }
  if (pos != path.size()) return std::nullopt;
  return groups;
}

const std::vector<Route>& routes() {
  static const std::vector<Route> table = build_routes();
  return table;
}

std::optional<RouteMatch> find_route(const std::vector<Route>& table, std::string_view method, std::string_view path) {
  for (const Route& row : table) {
    if (row.method != method) continue;
    if (auto groups = row.pattern.match(path)) return RouteMatch{&row, std::move(*groups)};
  }
  return std::nullopt;
}

}  // namespace kestrio::server
