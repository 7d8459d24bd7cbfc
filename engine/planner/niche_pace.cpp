#include "planner/niche_pace.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <memory>
#include <mutex>

#include <nlohmann/json.hpp>

#include "base/errors.hpp"
#include "base/json_text.hpp"
#include "planner/niche_styles.hpp"

namespace kestrio::planner::niche_pace {

namespace {

std::mutex guard;
std::shared_ptr<const Json> held;

// A group's number: absent, null or 0 take the field's default.
double number(const Json& group, const char* field, double fallback) {
  const auto it = group.find(field);
  if (it == group.end() || it->is_null()) return fallback;
  const double v = it->get<double>();
  return v == 0.0 ? fallback : v;
}

// Seconds as the log prints them: at most six significant digits, no trailing zeros (7, 6.5, 78).
std::string short_number(double v) { return fmt::format("{:g}", v); }

}  // namespace

std::string Pace::describe() const {
  if (target == 0.0) return "shots up to " + short_number(max) + " s";
  std::string out = "about " + short_number(target) + " s a shot, up to " + short_number(max) + " s";
  if (hold > max) out += " (" + short_number(hold) + " s on maps and documents)";
  return out;
}

const Json& data() {
  {
    const std::lock_guard<std::mutex> hold(guard);
    if (held) return *held;
  }
  auto loaded = std::make_shared<const Json>(niche_styles::detail::read("niche_pace.json"));
  const std::lock_guard<std::mutex> hold(guard);
  if (!held) held = std::move(loaded);
  return *held;
}

const Json& groups() {
  const Json& d = data();
  const auto it = d.find("groups");
  if (it == d.end()) throw base::KeyError("groups");
  return *it;
}

std::string name(const std::string& niche) {
  if (niche.empty()) return "";
  return niche_styles::resolve(niche).value_or(niche);
}

std::string group_of(const std::string& niche) {
  const std::string n = name(niche);
  for (const auto& [group, v] : groups().items()) {
    const auto niches = v.find("niches");
    if (niches == v.end() || niches->is_null()) continue;
    for (const Json& listed : *niches) {
      if (listed.get<std::string>() == n) return group;
    }
  }
  return "";
}

Pace for_niche(const std::string& niche, std::optional<double> override) {
  const std::string g = group_of(niche);
  const Json v = g.empty() ? Json::object() : groups().at(g);
  Pace p{number(v, "target", 0.0), number(v, "max", STANDARD_MAX), number(v, "hold", 0.0), g};
  if (!override || *override == 0.0) return p;
  const double t = std::clamp(*override, 2.0, 60.0);
  return Pace{t, base::round_half_even(std::max(t + 1.0, t * 1.3), 2), std::max(p.hold, t), g.empty() ? "channel" : g};
}

double source_share(const std::string& niche) {
  const Json& d = data();
  const auto sp = d.find("source_pages");
  if (sp == d.end() || !sp->is_object()) return SOURCE_SHARE;
  if (const auto it = sp->find(name(niche)); it != sp->end()) return it->get<double>();
  if (const auto it = sp->find("default"); it != sp->end()) return it->get<double>();
  return SOURCE_SHARE;
}

bool wants_maps(const std::string& niche) {
  const Json& d = data();
  const auto maps = d.find("maps");
  if (maps == d.end() || !maps->is_array()) return false;
  const std::string n = name(niche);
  return std::any_of(maps->begin(), maps->end(), [&](const Json& m) { return m.is_string() && m.get<std::string>() == n; });
}

namespace detail {
void forget() {
  const std::lock_guard<std::mutex> hold(guard);
  held.reset();
}
}  // namespace detail

}  // namespace kestrio::planner::niche_pace
