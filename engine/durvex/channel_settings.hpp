#pragma once
// A channel's rules and options, kept in channels/<slug>.settings.json of the data folder (only
// the fields that differ from their defaults). This reader serves the long-form build: it checks
// that the file names only known fields and gives the ones the build reads (the channel's niche,
// its own seconds per shot, its sound-effect level and the brain's style profile), each checked
// against its type and allowed values. Nothing is cached: every call reads the file again.
#include <filesystem>
#include <optional>
#include <string>

#include "base/json_text.hpp"
#include "core/project.hpp"

#include <nlohmann/json.hpp>

namespace kestrio::durvex::channel {

using base::Json;

struct ChannelSettings {
  std::optional<std::string> niche;
  std::optional<double> shot_seconds;          // 2.0 to 60.0 when set
  std::optional<std::string> sound_effects;    // "off", "subtle" or "normal" when set
  Json style_profile = Json::object();         // what the channel brain learned
};

// The channel a project belongs to: project.json's "channel", the default channel when that is
// missing or empty. An unreadable project.json throws.
std::string project_channel(const core::project::Project& project);

// channels/<slug>.settings.json in the data folder.
std::filesystem::path settings_file(const std::string& channel);
// The channel's settings; every default when the channel has no file. A file that is not a JSON
// object, names a field the settings don't have, or holds a value of the wrong type or out of its
// bounds in a field read here is refused with a ValueError naming the field; an unreadable file
// throws the system's error.
ChannelSettings load(const std::string& channel);

}  // namespace kestrio::durvex::channel
