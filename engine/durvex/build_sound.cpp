// Sound effects of a long-form video.
#include "durvex/build_sound.hpp"

#include "durvex/channel.hpp"
#include "durvex/service.hpp"

#include "render/sfx.hpp"

#include <optional>

namespace kestrio::durvex::build {

render::Timeline sound_effects(const core::project::Project& project, const render::Timeline& tl, const BuildOptions& o,
                               const std::string& niche, const base::LogFn& log) {
  std::optional<std::string> choice =
      o.sound_effects == "auto" ? std::nullopt : std::optional<std::string>(o.sound_effects);
  if (!choice) {
    try {
      choice = channel::load(service::channel_of(project)).sound_effects;
    } catch (const std::exception&) {
      // Unreadable channel rules choose no level.
    }
  }
  const bool vertical = o.aspect == "9:16";
  const std::optional<std::string> n = !choice && !vertical ? std::nullopt : std::optional<std::string>(niche);
  const std::string level = render::sfx::level_for(choice, n, vertical);

  Json d = tl.dump();
  d["mix"]["sfx_level"] = level;
  d["mix"]["sfx_set"] = vertical ? render::sfx::set_for(niche) : std::string("soft");
  d["mix"]["sfx_removed"] = Json::array();
  render::sfx::refresh(d);
  if (level != "off" && log) {
    std::string shown = level;
    shown[0] = static_cast<char>(shown[0] - 'a' + 'A');
    log("Sound effects (" + shown + "): " + std::to_string(d["tracks"]["sfx"].size()) + " placed under the voice");
  }
  return render::load_timeline(d);
}

}  // namespace kestrio::durvex::build
