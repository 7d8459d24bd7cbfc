#pragma once
// A channel's hard rules for graphics and footage and the per-channel options other parts read,
// in one record stored per channel as channels/<slug>.settings.json of the data folder. Nothing is
// cached: every reader loads the file afresh, so a saved change applies at once.
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/json_text.hpp"
#include "base/record.hpp"
#include "graphics/brand.hpp"

namespace kestrio::durvex::channel {

using base::Json;

// Licence ids allowed at each footage level ("any" allows every licence without a lookup).
extern const std::set<std::string> LICENSED;
extern const std::set<std::string> OPEN;
const std::map<std::string, std::set<std::string>>& TIERS();

struct ChannelSettings {
  std::string footage = "cc";  // "licensed", "cc", "any"
  bool accept_risk = false;    // needed for "any"
  std::vector<std::string> blocked_sources;
  std::vector<std::string> blocked_kinds;     // element kinds of the plan format
  std::vector<std::string> blocked_families;  // graphic families of the plan format
  bool no_animations = false;
  bool no_overlays = false;
  bool no_effects = false;
  std::optional<graphics::BrandLock> brand;
  std::optional<std::string> format;
  std::optional<std::string> niche;
  std::optional<std::string> density;        // "cinematic", "balanced", "graphic"
  std::optional<double> shot_seconds;        // 2.0 to 60.0
  std::optional<std::string> sound_effects;  // "off", "subtle", "normal"
  bool vertical = false;
  bool media_rights_ack = false;
  int clip_seconds = 5;  // 3, 5 or 7
  bool confirm_accuracy = false;
  Json style_profile = Json::object();
  std::optional<std::string> brain_dir;
  std::string pictures = "footage";  // "footage", "ai", "mix"
  int ai_share = 30;                 // 0 to 100
  std::string ai_look;
  std::vector<std::string> ai_refs;
  int ai_animate = 8;  // 0 to 60
  std::optional<std::string> presenter_folder;
  int presenter_every = 90;                   // 30 to 600
  std::string presenter_style = "corner";     // "corner", "full", "mix"
  std::string presenter_corner = "top-left";  // "top-left", "top-right", "bottom-left", "bottom-right"
  std::string presenter_size = "medium";      // "small", "medium", "large"
  bool presenter_consent = false;
  std::string presenter_mode = "picture";          // "picture", "talking", "own"
  std::string presenter_model = "kling-standard";  // "kling-standard", "kling-pro", "omnihuman"
  int presenter_talk_seconds = 7;                  // 3 to 15

  // The hard rules as the director, the preflight and the compliance check read them: exactly
  // blocked_kinds, blocked_families, no_effects, no_overlays and footage, in that order.
  Json rules() const;
  // Whether a footage candidate (its plain JSON form) may be used on this channel: a blocked
  // source or site is refused whatever it is; the customer's own files and pictures of the
  // script's cited pages (source "pages", licence "web-page") pass; everything else passes at
  // "any" or when its licence is in the level's tier. Missing keys count as empty.
  bool allows(const Json& candidate) const;
};

// A candidate's licence lower-cased; "" when it has none.
std::string lic_of(const Json& candidate);

// channels/<slug>.settings.json of the data folder; makes the folder channels when missing.
std::filesystem::path path(const std::string& channel);
// The channel's settings, read and checked afresh; every default when the channel has no file.
// A file that isn't valid JSON or doesn't pass the record's checks throws its RecordError (or
// ValueError); nothing is repaired.
ChannelSettings load(const std::string& channel);
// Writes only the fields that differ from their defaults (the same inside the brand lock), with
// non-ASCII characters escaped, through a temporary file renamed over the settings file.
void save(const std::string& channel, const ChannelSettings& settings);

}  // namespace kestrio::durvex::channel

namespace kestrio::base {
template <>
const RecordSpec<durvex::channel::ChannelSettings>& record_spec<durvex::channel::ChannelSettings>();
}  // namespace kestrio::base
