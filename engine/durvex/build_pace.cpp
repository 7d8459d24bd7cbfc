#include "durvex/build_pace.hpp"

#include <algorithm>
#include <cmath>
#include <optional>

#include <nlohmann/json.hpp>

#include "base/json_text.hpp"
#include "durvex/build_settings.hpp"
#include "durvex/channel.hpp"
#include "durvex/service.hpp"

namespace kestrio::durvex::build {

namespace {

// The rules of the project's channel, or nothing when they can't be read.
std::optional<channel::ChannelSettings> rules_of(const core::project::Project& project) {
  try {
    return channel::load(service::channel_of(project));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::string text_at(const Json& map, const char* key) {
  if (!map.is_object()) return "";
  const auto it = map.find(key);
  return it != map.end() && it->is_string() ? it->get<std::string>() : "";
}

}  // namespace

std::string video_niche(const core::project::Project& project, const matcher::Matcher& m) {
  const auto rules = rules_of(project);
  if (rules && rules->niche && !rules->niche->empty()) return *rules->niche;
  if (!m.kb_niche.empty()) return m.kb_niche;
  return text_at(m.look, "niche");
}

Pace cut_pace(const core::project::Project& project, const BuildOptions& o, const std::string& niche,
              const base::LogFn& log) {
  std::optional<double> own;
  bool learned = false;
  if (const auto rules = rules_of(project)) {
    own = rules->shot_seconds;
    if (!own) {
      const Json& editing = rules->style_profile.contains("editing") ? rules->style_profile["editing"] : Json();
      if (editing.is_object() && editing.contains("avg_shot") && editing["avg_shot"].is_number() &&
          editing["avg_shot"].get<double>() != 0.0) {
        own = editing["avg_shot"].get<double>();
        learned = true;
      }
    }
  }
  Pace pace = planner::niche_pace::for_niche(niche, own);
  if (o.was_given("max_shot") && o.max_shot != MAX_SHOT) {
    pace = Pace{std::min(pace.target, o.max_shot), o.max_shot, pace.hold, pace.group};
  }
  if (pace.target != 0.0 && log) {
    const std::string who = learned ? "this channel (learned by its brain)"
                            : own   ? "this channel"
                            : niche.empty() ? "this niche"
                                            : niche;
    log("Cut pace for " + who + ": " + pace.describe());
  }
  return pace;
}

Json channel_shape(const core::project::Project& project) {
  const auto rules = rules_of(project);
  if (!rules) return Json::object();
  const auto it = rules->style_profile.find("shape");
  if (it == rules->style_profile.end() || it->is_null() || it->empty()) return Json::object();
  return *it;
}

Pace paced_at(const Pace& pace, double f) {
  if (std::abs(f - 1.0) < 0.02) return pace;
  return Pace{base::round_half_even(pace.target * f, 2), base::round_half_even(std::max(2.0, pace.max * f), 2),
              pace.hold, pace.group};
}

}  // namespace kestrio::durvex::build
