#include "durvex/channel.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/atomic_file.hpp"
#include "base/text.hpp"
#include "durvex/memory.hpp"
#include "graphics/plan.hpp"

namespace kestrio::base {

template <>
const RecordSpec<durvex::channel::ChannelSettings>& record_spec<durvex::channel::ChannelSettings>() {
  using durvex::channel::ChannelSettings;
  const auto clip_check = [](const int& v) -> std::optional<std::string> {
    if (v == 3 || v == 5 || v == 7) return std::nullopt;
    return "must be 3, 5 or 7";
  };
  static const auto spec =
      RecordSpec<ChannelSettings>("ChannelSettings")
          .field("footage", &ChannelSettings::footage, Rule().one_of({"licensed", "cc", "any"}))
          .field("accept_risk", &ChannelSettings::accept_risk)
          .field("blocked_sources", &ChannelSettings::blocked_sources)
          .field("blocked_kinds", &ChannelSettings::blocked_kinds)
          .field("blocked_families", &ChannelSettings::blocked_families)
          .field("no_animations", &ChannelSettings::no_animations)
          .field("no_overlays", &ChannelSettings::no_overlays)
          .field("no_effects", &ChannelSettings::no_effects)
          .field("brand", &ChannelSettings::brand)
          .field("format", &ChannelSettings::format)
          .field("niche", &ChannelSettings::niche)
          .field("density", &ChannelSettings::density, Rule().one_of({"cinematic", "balanced", "graphic"}))
          .field("shot_seconds", &ChannelSettings::shot_seconds, Rule().min(2.0).max(60.0))
          .field("sound_effects", &ChannelSettings::sound_effects, Rule().one_of({"off", "subtle", "normal"}))
          .field("vertical", &ChannelSettings::vertical)
          .field("media_rights_ack", &ChannelSettings::media_rights_ack)
          .field("clip_seconds", &ChannelSettings::clip_seconds, Rule(), clip_check)
          .field("confirm_accuracy", &ChannelSettings::confirm_accuracy)
          .field("style_profile", &ChannelSettings::style_profile, Rule().object())
          .field("brain_dir", &ChannelSettings::brain_dir)
          .field("pictures", &ChannelSettings::pictures, Rule().one_of({"footage", "ai", "mix"}))
          .field("ai_share", &ChannelSettings::ai_share, Rule().min(0).max(100))
          .field("ai_look", &ChannelSettings::ai_look)
          .field("ai_refs", &ChannelSettings::ai_refs)
          .field("ai_animate", &ChannelSettings::ai_animate, Rule().min(0).max(60))
          .field("presenter_folder", &ChannelSettings::presenter_folder)
          .field("presenter_every", &ChannelSettings::presenter_every, Rule().min(30).max(600))
          .field("presenter_style", &ChannelSettings::presenter_style,
                 Rule().one_of({"corner", "full", "mix"}))
          .field("presenter_corner", &ChannelSettings::presenter_corner,
                 Rule().one_of({"top-left", "top-right", "bottom-left", "bottom-right"}))
          .field("presenter_size", &ChannelSettings::presenter_size,
                 Rule().one_of({"small", "medium", "large"}))
          .field("presenter_consent", &ChannelSettings::presenter_consent)
          .field("presenter_mode", &ChannelSettings::presenter_mode,
                 Rule().one_of({"picture", "talking", "own"}))
          .field("presenter_model", &ChannelSettings::presenter_model,
                 Rule().one_of({"kling-standard", "kling-pro", "omnihuman"}))
          .field("presenter_talk_seconds", &ChannelSettings::presenter_talk_seconds, Rule().min(3).max(15))
          .rule([](ChannelSettings& s) -> std::optional<std::string> {
            if (s.footage == "any" && !s.accept_risk)
              return std::string("'any' footage means you accept the IP risk: set accept_risk");
            std::vector<std::string> unknown;
            const auto collect = [&unknown](const std::vector<std::string>& given,
                                            const std::vector<std::string>& known) {
              for (const auto& g : given) {
                if (std::find(known.begin(), known.end(), g) == known.end()) unknown.push_back(g);
              }
            };
            collect(s.blocked_kinds, graphics::KINDS);
            collect(s.blocked_families, graphics::FAMILIES);
            if (!unknown.empty()) return "unknown graphics: " + base::join(unknown, ", ");
            return std::nullopt;
          });
  return spec;
}

}  // namespace kestrio::base

namespace kestrio::durvex::channel {

namespace fs = std::filesystem;

const std::set<std::string> LICENSED = {"ai-generated", "coverr",      "generated", "pexels",
                                        "pixabay",      "storyblocks", "unsplash",  "user-supplied"};
const std::set<std::string> OPEN = {"cc-by",         "cc-by-sa", "cc0", "no-known-restrictions",
                                    "public-domain", "us-gov"};

const std::map<std::string, std::set<std::string>>& TIERS() {
  static const std::map<std::string, std::set<std::string>> tiers = [] {
    std::set<std::string> cc = LICENSED;
    cc.insert(OPEN.begin(), OPEN.end());
    return std::map<std::string, std::set<std::string>>{{"licensed", LICENSED}, {"cc", cc}};
  }();
  return tiers;
}

namespace {

// A text member of a candidate; "" when missing, null or not text.
std::string text_of(const Json& candidate, const char* key) {
  if (!candidate.is_object()) return "";
  const auto it = candidate.find(key);
  if (it == candidate.end() || it->is_null()) return "";
  return base::plain_text(*it);
}

// The members of `value` that differ from those of `defaults`, in their order.
Json changed(const Json& value, const Json& defaults) {
  Json out = Json::object();
  for (const auto& [key, v] : value.items()) {
    if (!defaults.contains(key) || v != defaults.at(key)) out[key] = v;
  }
  return out;
}

}  // namespace

std::string lic_of(const Json& candidate) {
  return base::to_lower(text_of(candidate, "license"));
}

Json ChannelSettings::rules() const {
  Json out = Json::object();
  out["blocked_kinds"] = blocked_kinds;
  out["blocked_families"] = blocked_families;
  out["no_effects"] = no_effects;
  out["no_overlays"] = no_overlays;
  out["footage"] = footage;
  return out;
}

bool ChannelSettings::allows(const Json& candidate) const {
  const std::string source = text_of(candidate, "source");
  const std::string src = base::to_lower(source);
  std::string page = text_of(candidate, "page_url");
  if (page.empty()) page = text_of(candidate, "url");
  page = base::to_lower(page);
  for (const auto& entry : blocked_sources) {
    if (entry.empty()) continue;
    const std::string b = base::to_lower(entry);
    if (b == src || page.find(b) != std::string::npos) return false;
  }
  if (!text_of(candidate, "local_path").empty()) return true;
  if (source == "pages" && lic_of(candidate) == "web-page") return true;
  if (footage == "any") return true;
  const auto tier = TIERS().find(footage);
  return tier != TIERS().end() && tier->second.count(lic_of(candidate)) > 0;
}

fs::path path(const std::string& channel) {
  const fs::path dir = memory::channels_dir();
  fs::create_directories(dir);
  return dir / (memory::slug(channel) + ".settings.json");
}

ChannelSettings load(const std::string& channel) {
  const fs::path file = path(channel);
  const auto text = base::read_file(file);
  if (!text) return ChannelSettings{};
  return base::read_record<ChannelSettings>(base::json_parse(*text));
}

void save(const std::string& channel, const ChannelSettings& settings) {
  const fs::path file = path(channel);
  Json stored = changed(base::write_record(settings), base::write_record(ChannelSettings{}));
  // A brand lock keeps only what it sets, and stays (as {}) when it sets nothing.
  if (settings.brand)
    stored["brand"] = changed(base::write_record(*settings.brand), base::write_record(graphics::BrandLock{}));
  base::JsonStyle style;
  style.indent = 1;
  fs::path tmp = file;
  tmp.replace_extension(".tmp");
  base::write_atomic(file, base::json_text(stored, style), tmp);
}

}  // namespace kestrio::durvex::channel
