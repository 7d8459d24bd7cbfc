#include "planner/shape.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <vector>

#include "base/json_text.hpp"
#include "base/text.hpp"

namespace kestrio::planner::shape {

namespace {

// A key counts only when its value is truthy.
const Json* counted(const Json& shape, const char* key) {
  if (!shape.is_object()) return nullptr;
  const auto it = shape.find(key);
  return it != shape.end() && base::truthy(*it) ? &*it : nullptr;
}

std::vector<double> curve(const Json& shape) {
  std::vector<double> out;
  if (const Json* c = counted(shape, "curve"); c != nullptr && c->is_array()) {
    for (const Json& v : *c) out.push_back(v.get<double>());
  }
  return out;
}

const char* where(std::size_t tenth) { return tenth < 3 ? "early" : tenth > 6 ? "late" : "in the middle"; }

}  // namespace

double pace_factor(const Json& shape, double frac) {
  const std::vector<double> c = curve(shape);
  if (c.size() != static_cast<std::size_t>(TENTHS)) return 1.0;
  const double scaled = frac * TENTHS;
  const long long index = std::clamp(static_cast<long long>(scaled), 0LL, static_cast<long long>(TENTHS - 1));
  return std::clamp(c[static_cast<std::size_t>(index)], BUILD_MIN, BUILD_MAX);
}

std::string mins(double s) {
  if (s < 90) return fmt::format("{:.0f} s", base::round_half_even(s, 0));
  return fmt::format("{:.1f} min", s / 60.0);
}

std::string describe(const Json& shape) {
  std::vector<std::string> clauses;
  if (const Json* v = counted(shape, "hook_s")) clauses.push_back("hook " + mins(v->get<double>()));
  if (const Json* v = counted(shape, "turn_every_s")) {
    clauses.push_back("a new section about every " + mins(v->get<double>()));
  }
  if (const Json* v = counted(shape, "ending_s")) clauses.push_back("ending " + mins(v->get<double>()));
  const std::vector<double> c = curve(shape);
  if (c.size() == static_cast<std::size_t>(TENTHS)) {
    const auto fastest = static_cast<std::size_t>(std::min_element(c.begin(), c.end()) - c.begin());
    const auto slowest = static_cast<std::size_t>(std::max_element(c.begin(), c.end()) - c.begin());
    clauses.push_back(c[slowest] - c[fastest] >= 0.3
                          ? std::string("cuts fastest ") + where(fastest) + ", slowest " + where(slowest)
                          : std::string("cuts at an even pace throughout"));
  }
  return base::join(clauses, "; ");
}

std::string as_notes(const Json& shape, double wpm) {
  const auto words = [&](double x) {
    if (wpm == 0) return std::string();
    return fmt::format(" (about {:.0f} words)", base::round_half_even(x * wpm / 60.0, 0));
  };
  std::vector<std::string> clauses;
  if (const Json* v = counted(shape, "hook_s")) {
    const double s = v->get<double>();
    clauses.push_back("the hook runs about " + mins(s) + words(s) + " before the first section");
  }
  if (const Json* v = counted(shape, "turn_every_s")) {
    const double s = v->get<double>();
    clauses.push_back("a new section or turn about every " + mins(s) + words(s));
  }
  if (const Json* v = counted(shape, "ending_s")) {
    const double s = v->get<double>();
    clauses.push_back("the ending runs about " + mins(s) + words(s));
  }
  if (const Json* v = counted(shape, "pattern")) clauses.push_back("how its videos are built: " + v->get<std::string>());
  if (const Json* v = counted(shape, "parts")) {
    std::vector<std::string> parts;
    for (const Json& p : *v) parts.push_back(p.get<std::string>());
    clauses.push_back("parts of its best video, in order: " + base::join(parts, " \u2192 "));
  }
  if (clauses.empty()) return "";
  return "Shape of this channel's videos (scale to this video's length): " + base::join(clauses, "; ") + ".";
}

}  // namespace kestrio::planner::shape
