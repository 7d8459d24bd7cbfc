#include "durvex/brandkit.hpp"

#include <algorithm>
#include <vector>

#include "base/errors.hpp"
#include "base/paths.hpp"
#include "core/library.hpp"
#include "core/stack.hpp"
#include "durvex/shot_record.hpp"
#include "providers/base/base.hpp"
#include "providers/music/bundled.hpp"
#include "providers/music/common.hpp"

namespace kestrio::durvex::brandkit {
namespace fs = std::filesystem;

using build::text_of;

Json voice_entry(const core::project::Project& project, const Json& entry, const base::LogFn& log) {
  const Json data = project.load();
  const Json v = data.is_object() && data.contains("voice") ? data["voice"] : Json::object();
  const std::string prov_id = text_of(v, "provider");
  const std::string voice = text_of(v, "voice");
  if (prov_id.empty() || voice.empty()) return entry;
  const providers::Registered* reg = providers::discover().find(prov_id);
  if (reg == nullptr) {
    if (log) log("The brand kit's voice service (" + prov_id + ") isn't available; using the voice from Settings");
    return entry;
  }
  const auto& fields = reg->info.fields;
  const auto field = std::find_if(fields.begin(), fields.end(),
                                  [](const providers::Field& f) { return f.key == "voice_id" || f.key == "voice"; });
  if (field == fields.end()) return entry;
  const bool has_entry = entry.is_object() && !entry.empty();
  if (has_entry && text_of(entry, "id") == prov_id) {
    Json out = entry;
    Json config = entry.contains("config") && entry["config"].is_object() ? entry["config"] : Json::object();
    config[field->key] = voice;
    out["config"] = config;
    return out;
  }
  Json resolved = core::stack::resolved_config(Json{{"id", prov_id}, {"config", Json::object()}});
  bool any_secret = false, any_value = false, required_missing = false;
  for (const providers::Field& f : fields) {
    if (f.type != "secret") continue;
    any_secret = true;
    const bool has = !text_of(resolved, f.key).empty();
    any_value = any_value || has;
    required_missing = required_missing || (f.required && !has);
  }
  if (required_missing || (any_secret && !any_value)) {
    if (log) {
      log("The brand kit's voice uses " + reg->info.display_name +
          ", which isn't set up in Settings; using the voice from Settings");
    }
    return entry;
  }
  resolved[field->key] = voice;
  return Json{{"id", prov_id}, {"config", resolved}};
}

std::optional<std::string> folder_track(const std::string& path, long long seed) {
  std::vector<std::string> tracks;
  for (const fs::path& p : providers::music::audio_files(path)) tracks.push_back(p.string());
  if (tracks.empty()) return std::nullopt;
  std::sort(tracks.begin(), tracks.end());
  const auto n = static_cast<long long>(tracks.size());
  return tracks[static_cast<std::size_t>(((seed % n) + n) % n)];
}

fs::path music_source(const core::project::Project& project, const std::string& path) {
  const fs::path wanted = base::resolve_path(base::expand_user(path));
  std::vector<fs::path> roots = {project.dir(), providers::music::library()};
  core::library::Library lib;
  roots.push_back(lib.root());
  for (const Json& folder : lib.folders()) roots.emplace_back(text_of(folder, "path"));
  for (const fs::path& root : roots) {
    if (!root.empty() && base::is_within(wanted, root)) return wanted;
  }
  throw base::ValueError("Music must come from My Media, the project's folder or the built-in library: " + path +
                         " is outside them.");
}

}  // namespace kestrio::durvex::brandkit
