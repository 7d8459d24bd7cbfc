// The narrator voice of a project: the Build page's Voice menu and the voice chosen for a video.
#include <nlohmann/json.hpp>

#include <mutex>

#include "base/json_text.hpp"
#include "base/text.hpp"
#include "core/jobs.hpp"
#include "core/stack.hpp"
#include "durvex/build.hpp"
#include "durvex/own_voice.hpp"
#include "durvex/service.hpp"
#include "providers/base/base.hpp"

namespace kestrio::durvex::service {

using core::project::Project;

namespace {

// The provider's voice setting: its first field keyed "voice_id" or "voice".
const providers::Field* voice_field(const providers::ProviderInfo& info) {
  for (const providers::Field& f : info.fields)
    if (f.key == "voice_id" || f.key == "voice") return &f;
  return nullptr;
}

std::string member(const Json& obj, const char* key) {
  if (!obj.is_object()) return "";
  const auto it = obj.find(key);
  return it == obj.end() ? "" : base::plain_text(*it);
}

// The voice-over entry of the active profile; empty when there is none or it can't be read.
Json settings_voice() {
  try {
    const Json e = core::stack::active_entries("voiceover", false);
    return e.is_object() ? e : Json::object();
  } catch (const std::exception&) {
    return Json::object();
  }
}

}  // namespace

// The channel's brand kit voice is not read here: channels have no brand kit store yet, so every
// project's kit voice is empty and the default is the Settings voice.
Json voice_info(const Project& p) {
  Json d = p.load();
  const Json project_voice = d.is_object() && d.contains("voice") && d["voice"].is_object() ? d["voice"] : Json::object();
  const Json kit_voice = Json::object();
  const Json settings = settings_voice();

  std::string id = member(project_voice, "provider");
  if (id.empty()) id = member(kit_voice, "provider");
  if (id.empty()) id = member(settings, "id");
  const Json none{{"service", nullptr}, {"voice", ""}, {"default", nullptr}};
  const providers::Registered* found = id.empty() ? nullptr : providers::discover().find(id);
  if (found == nullptr) return none;
  const providers::Field* field = voice_field(found->info);
  if (field == nullptr) return none;

  std::string fallback;
  if (member(kit_voice, "provider") == id) {
    fallback = member(kit_voice, "voice");
  } else if (member(settings, "id") == id) {
    fallback = member(settings.value("config", Json::object()), field->key.c_str());
    if (fallback.empty()) fallback = base::plain_text(field->default_value);
  } else {
    fallback = base::plain_text(field->default_value);
  }
  const std::string chosen =
      member(project_voice, "provider") == id && project_voice != kit_voice ? member(project_voice, "voice") : "";

  Json options = Json::array();
  for (const std::string& o : field->options) {
    const std::string label = member(field->labels, o.c_str());
    options.push_back(Json{{"value", o}, {"label", label.empty() ? o : label}});
  }
  Json service = Json::object();
  service["id"] = id;
  service["name"] = found->info.display_name;
  service["field"] = field->key;
  service["live"] = field->options_from == "choices";
  service["options"] = options;
  Json out = Json::object();
  out["service"] = service;
  out["voice"] = chosen;
  out["default"] = fallback;
  out["from_kit"] = !kit_voice.empty();
  return out;
}

Json set_voice(const std::string& path, const std::string& voice) {
  const Project p = open_project(path);
  if (building(p)) throw build::BuildError("Wait for the build to finish before changing the voice.");
  const std::string chosen = base::strip(voice);
  if (base::code_points(chosen) > 200) throw base::ValueError("That voice isn't valid.");
  const Json menu = voice_info(p);
  if (menu["service"].is_null()) throw base::ValueError("Pick a voice service in Settings first.");
  {
    const std::lock_guard<std::recursive_mutex> hold(core::project::folder_lock(p.dir()));
    Json d = p.load();
    if (!chosen.empty()) {
      d["voice"] = Json{{"provider", menu["service"]["id"]}, {"voice", chosen}};
    } else {
      d.erase("voice");
    }
    p.save(d);
  }
  return get_project(path);
}

std::shared_ptr<core::jobs::Job> job_own_voice(const std::string& path, const std::string& file) {
  const Project p = open_project(path);
  if (building(p)) throw build::BuildError("Wait for the build to finish before changing the voice.");
  const Json transcriber = core::stack::active_entries("transcription");
  return submit(p, "own_voice", "Your recording: " + std::filesystem::path(file).filename().string(),
                [p, file, transcriber](core::jobs::Job& job) -> Json {
                  own_voice::attach(p, file, transcriber, job.progress_fn(), &job.cancel());
                  return own_voice::view(p, load_script(p));
                });
}

Json clear_own_voice(const std::string& path) {
  const Project p = open_project(path);
  if (building(p)) throw build::BuildError("Wait for the build to finish before changing the voice.");
  own_voice::clear(p);
  return get_project(path);
}

}  // namespace kestrio::durvex::service
