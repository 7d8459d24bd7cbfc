// The file-chooser routes: the UI asks, the engine shows the system's own dialog on the customer's
// computer and answers with the chosen paths; and showing one of the app's files in the system's
// file browser.
#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string>

#include "base/errors.hpp"
#include "base/process.hpp"
#include "base/record.hpp"
#include "platform/file_browser.hpp"
#include "platform/pickers.hpp"
#include "server/fields.hpp"
#include "server/files.hpp"
#include "server/handlers.hpp"

namespace kestrio::server {

namespace {

struct PickBody {
  std::optional<std::string> kind;
  std::optional<std::string> prompt;
};

const base::RecordSpec<PickBody>& pick_body_spec() {
  static const auto spec = base::RecordSpec<PickBody>("body")
                               .field("kind", &PickBody::kind)
                               .field("prompt", &PickBody::prompt)
                               .ignore_unknown();
  return spec;
}

std::string prompt_or(const std::optional<std::string>& prompt, const char* fallback) {
  return prompt && !prompt->empty() ? *prompt : fallback;
}

// A chooser that can't be shown is the customer's to fix (its sentence says how), so it is
// answered 400; a program that fails to start stays an unexpected failure.
template <class Fn>
auto chooser(Fn&& fn) {
  try {
    return fn();
  } catch (const base::ProcessStartError&) {
    throw;
  } catch (const base::RuntimeError& e) {
    throw base::ValueError(e.sentence());
  }
}

}  // namespace

Json h_pick_file(const Json& body, const Query&) {
  const PickBody b = base::read_record(pick_body_spec(), body);
  const std::string kind = b.kind.value_or("any");
  const std::string prompt = prompt_or(b.prompt, "Choose a file");
  Json out = Json::object();
  out["path"] = chooser([&] { return platform::pick_file(kind, prompt); });
  return out;
}

Json h_pick_media(const Json& body, const Query&) {
  const PickBody b = base::read_record(pick_body_spec(), body);
  const std::string prompt = prompt_or(b.prompt, "Choose pictures and videos");
  Json out = Json::object();
  out["paths"] = chooser([&] { return platform::pick_media(prompt); });
  return out;
}

// Only files and folders inside the app's own folders are shown.
Json h_reveal(const Json& body, const Query&) {
  const auto path = allowed_file(required_text(body, "path"), /*must_exist=*/false);
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) throw base::ValueError("File not found.");
  chooser([&] {
    platform::reveal(path);
    return 0;
  });
  return Json{{"ok", true}};
}

}  // namespace kestrio::server
