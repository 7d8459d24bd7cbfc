#include "durvex/shape.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/text.hpp"

namespace kestrio::durvex::shape {

namespace {

// A key counts only when its value is truthy.
bool counts(const Json& shape, const char* key) {
  return shape.is_object() && shape.contains(key) && base::truthy(shape[key]);
}

bool has_value(const Json& shape, const char* key) { return shape.contains(key) && !shape[key].is_null(); }

std::string words_for(double seconds, double wpm) {
  if (wpm == 0) return "";
  return fmt::format(" (about {} words)", static_cast<long long>(base::round_half_even(seconds * wpm / 60)));
}

}  // namespace

Json combine(const std::vector<Json>& shapes, const std::vector<double>& weights) {
  std::vector<std::pair<const Json*, double>> kept;
  for (std::size_t i = 0; i < shapes.size() && i < weights.size(); ++i) {
    if (shapes[i].is_object() && !shapes[i].empty()) kept.emplace_back(&shapes[i], weights[i]);
  }
  Json out = Json::object();
  if (kept.empty()) return out;
  double total = 0;
  std::vector<double> sums(TENTHS, 0.0);
  for (const auto& [s, w] : kept) {
    const Json curve = s->value("curve", Json(nullptr));
    if (!curve.is_array() || curve.size() != TENTHS) continue;
    total += w;
    for (int k = 0; k < TENTHS; ++k) sums[k] += curve[k].get<double>() * w;
  }
  if (total != 0) {
    out["curve"] = Json::array();
    for (double v : sums) out["curve"].push_back(base::round_half_even(v / total, 2));
  }
  for (const char* key : {"hook_s", "turn_every_s", "ending_s"}) {
    double sum = 0, weight = 0;
    for (const auto& [s, w] : kept) {
      if (!has_value(*s, key)) continue;
      sum += (*s)[key].get<double>() * w;
      weight += w;
    }
    if (weight != 0) out[key] = base::round_half_even(sum / weight, 1);
  }
  const Json* best = nullptr;
  double heaviest = 0;
  for (const auto& [s, w] : kept) {
    if (!counts(*s, "pattern")) continue;
    if (best == nullptr || w > heaviest) {
      best = s;
      heaviest = w;
    }
  }
  if (best != nullptr) {
    out["pattern"] = (*best)["pattern"];
    Json parts = Json::array();
    for (const Json& section : best->value("sections", Json::array())) {
      if (parts.size() == 14) break;
      std::string part = section.at("kind").get<std::string>();
      const Json label = section.value("label", Json(""));
      if (label.is_string() && !label.get<std::string>().empty()) part += " (" + label.get<std::string>() + ")";
      parts.push_back(part);
    }
    out["parts"] = parts;
  }
  return out;
}

std::string mins(double s) {
  if (s < 90) return fmt::format("{} s", static_cast<long long>(base::round_half_even(s)));
  return fmt::format("{:.1f} min", base::round_half_even(s / 60, 1));
}

std::string as_notes(const Json& shape, double wpm) {
  std::vector<std::string> clauses;
  if (counts(shape, "hook_s")) {
    const double s = shape["hook_s"].get<double>();
    clauses.push_back("the hook runs about " + mins(s) + words_for(s, wpm) + " before the first section");
  }
  if (counts(shape, "turn_every_s")) {
    const double s = shape["turn_every_s"].get<double>();
    clauses.push_back("a new section or turn about every " + mins(s) + words_for(s, wpm));
  }
  if (counts(shape, "ending_s")) {
    const double s = shape["ending_s"].get<double>();
    clauses.push_back("the ending runs about " + mins(s) + words_for(s, wpm));
  }
  if (counts(shape, "pattern")) clauses.push_back("how its videos are built: " + shape["pattern"].get<std::string>());
  if (counts(shape, "parts")) {
    std::vector<std::string> parts;
    for (const Json& p : shape["parts"]) parts.push_back(p.get<std::string>());
    clauses.push_back("parts of its best video, in order: " + base::join(parts, " \u2192 "));
  }
  if (clauses.empty()) return "";
  return "Shape of this channel's videos (scale to this video's length): " + base::join(clauses, "; ") + ".";
}

}  // namespace kestrio::durvex::shape
