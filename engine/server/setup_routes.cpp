// The first-run setup routes: the check list, finishing the wizard, the starter plans, the
// one-time download and the free local model through the Ollama app.
#include "base/errors.hpp"
#include "core/jobs.hpp"
#include "core/setup.hpp"
#include "core/stack.hpp"
#include "providers/base/base.hpp"
#include "providers/llm/ollama.hpp"
#include "server/handlers.hpp"

namespace kestrio::server {
namespace {

Json test_entry(const Json& entry) {
  const providers::TestResult result =
      providers::get(entry.value("id", ""))->test(entry.contains("config") ? entry["config"] : Json::object());
  return Json{{"ok", result.ok}, {"message", result.message}};
}

// The Ollama app's settings: the active script writer's when it is Ollama, else the adapter's own
// defaults.
Json ollama_config() {
  const Json entry = core::stack::active_entries("llm", false);
  if (entry.is_object() && entry.value("id", "") == "ollama" && entry.contains("config")) return entry["config"];
  return Json::object();
}

// The queued or running job of `kind`, so a second start hands back the first.
std::shared_ptr<core::jobs::Job> running_job(const std::string& kind) {
  for (const Json& view : core::jobs::QUEUE.list()) {
    const std::string status = view.value("status", "");
    if (view.value("kind", "") == kind && (status == "queued" || status == "running")) {
      return core::jobs::QUEUE.get(view.value("id", ""));
    }
  }
  return nullptr;
}

}  // namespace

Json h_setup(const Json&, const Query& query) {
  const auto it = query.find("test");
  const bool test = it == query.end() || it->second != "0";
  return core::setup::checks(test ? core::setup::ServiceTest(&test_entry) : core::setup::ServiceTest());
}

Json h_setup_done(const Json& body, const Query&) {
  return core::setup::mark_done(body.contains("done") ? base::truthy(body["done"]) : true);
}

Json h_setup_starter(const Json& body, const Query&) {
  const std::string name = body.contains("name") && body["name"].is_string() ? body["name"].get<std::string>() : "";
  return core::setup::apply_starter(name);
}

Json h_setup_models(const Json&, const Query&) {
  if (auto job = running_job("models")) return job->view();
  return core::jobs::QUEUE
      .submit("models", "Download models",
              [](core::jobs::Job& job) {
                const auto got = core::setup::download_models(
                    [&job](double fraction) { job.progress("download", fraction); }, &job.cancel());
                job.log("Downloaded " + std::to_string(got.size()) + (got.size() == 1 ? " model file" : " model files"));
                return Json{{"downloaded", got}};
              })
      ->view();
}

Json h_setup_ollama(const Json&, const Query&) { return providers::llm::ollama::state(ollama_config()); }

Json h_setup_ollama_pull(const Json&, const Query&) {
  if (auto job = running_job("ollama")) return job->view();
  return core::jobs::QUEUE
      .submit("ollama", "Download the free model",
              [](core::jobs::Job& job) {
                const Json config = ollama_config();
                const std::string result = providers::llm::ollama::pull(
                    config, [&job](double fraction, long long) { job.progress("download", fraction); }, &job.cancel());
                Json out{{"result", result}};
                const Json now = providers::llm::ollama::state(config);
                for (const auto& [k, v] : now.items()) out[k] = v;
                job.log(result == "success" ? "Free model downloaded" : "Download stopped");
                return out;
              })
      ->view();
}

}  // namespace kestrio::server
