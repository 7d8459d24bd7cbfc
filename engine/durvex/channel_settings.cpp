#include "durvex/channel_settings.hpp"

#include <algorithm>
#include <array>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/atomic_file.hpp"
#include "base/errors.hpp"
#include "durvex/memory.hpp"

namespace kestrio::durvex::channel {

namespace {

// Every field a channel's settings have, in their order.
constexpr std::array<std::string_view, 34> FIELDS = {
    "footage",          "accept_risk",      "blocked_sources",  "blocked_kinds",    "blocked_families",
    "no_animations",    "no_overlays",      "no_effects",       "brand",            "format",
    "niche",            "density",          "shot_seconds",     "sound_effects",    "vertical",
    "media_rights_ack", "clip_seconds",     "confirm_accuracy", "style_profile",    "brain_dir",
    "pictures",         "ai_share",         "ai_look",          "ai_refs",          "ai_animate",
    "presenter_folder", "presenter_every",  "presenter_style",  "presenter_corner", "presenter_size",
    "presenter_consent", "presenter_mode",  "presenter_model",  "presenter_talk_seconds"};

[[noreturn]] void refuse(const std::string& field, const std::string& problem) {
  throw base::ValueError(field + ": " + problem);
}

std::optional<std::string> text_or_none(const Json& data, const char* field) {
  const auto it = data.find(field);
  if (it == data.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) refuse(field, "must be text");
  return it->get<std::string>();
}

}  // namespace

std::string project_channel(const core::project::Project& project) {
  const Json data = project.load();
  const auto it = data.find("channel");
  if (it != data.end() && it->is_string() && !it->get<std::string>().empty()) return it->get<std::string>();
  return memory::DEFAULT;
}

std::filesystem::path settings_file(const std::string& channel) {
  return memory::channels_dir() / (memory::slug(channel) + ".settings.json");
}

ChannelSettings load(const std::string& channel) {
  ChannelSettings s;
  const std::filesystem::path file = settings_file(channel);
  if (!std::filesystem::exists(file)) return s;
  const Json data = base::json_parse(base::read_file_or_throw(file));
  if (!data.is_object()) throw base::ValueError("The channel settings must be a JSON object.");
  for (auto it = data.begin(); it != data.end(); ++it) {
    if (std::find(FIELDS.begin(), FIELDS.end(), it.key()) == FIELDS.end()) refuse(it.key(), "unknown field");
  }
  s.niche = text_or_none(data, "niche");
  if (const auto it = data.find("shot_seconds"); it != data.end() && !it->is_null()) {
    if (!it->is_number()) refuse("shot_seconds", "must be a number");
    const double v = it->get<double>();
    if (v < 2.0 || v > 60.0) refuse("shot_seconds", "must be from 2.0 to 60.0");
    s.shot_seconds = v;
  }
  s.sound_effects = text_or_none(data, "sound_effects");
  if (s.sound_effects && *s.sound_effects != "off" && *s.sound_effects != "subtle" && *s.sound_effects != "normal") {
    refuse("sound_effects", "must be off, subtle or normal");
  }
  if (const auto it = data.find("style_profile"); it != data.end()) {
    if (!it->is_object()) refuse("style_profile", "must be an object");
    s.style_profile = *it;
  }
  return s;
}

}  // namespace kestrio::durvex::channel
