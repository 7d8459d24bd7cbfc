#include "durvex/shot_record.hpp"

#include "base/text.hpp"

#include <cmath>

namespace kestrio::durvex::build {

namespace {
constexpr double LONG_SOURCE = 120.0;  // an own or film video this long is counted by stretches
constexpr double MOMENT_SPAN = 30.0;   // the stretch of such a video that counts as one unit

bool own_or_film(const Json& c) {
  return text_of(c, "source") == "my_media" || (c.is_object() && c.contains("film") && c["film"] == true);
}
bool has_clip_start(const Json& c) { return c.is_object() && c.contains("clip_start") && c["clip_start"].is_number(); }
}  // namespace

std::string text_of(const Json& c, const std::string& key) {
  if (!c.is_object() || !c.contains(key)) return "";
  const Json& v = c[key];
  if (v.is_null()) return "";
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number_float()) return base::float_text(v.get<double>());
  return v.dump();
}

double num_of(const Json& c, const std::string& key, double d) {
  if (!c.is_object() || !c.contains(key) || !c[key].is_number()) return d;
  return c[key].get<double>();
}

std::string level_of(const Json& verdict) { return text_of(verdict, "level"); }
std::string reason_of(const Json& verdict) { return text_of(verdict, "reason"); }

std::string asset_key(const Json& c) { return text_of(c, "source") + ":" + base::to_lower(text_of(c, "asset_id")); }

std::string cand_key(const Json& c) {
  std::string key = asset_key(c);
  if (own_or_film(c) && has_clip_start(c)) key += "@" + text_of(c, "clip_start");
  return key;
}

std::string variety_key(const Json& c) {
  std::string key = asset_key(c);
  if (own_or_film(c) && text_of(c, "kind") == "video" && has_clip_start(c) && num_of(c, "duration") >= LONG_SOURCE)
    key += "@" + std::to_string(static_cast<long long>(std::floor(num_of(c, "clip_start") / MOMENT_SPAN)));
  return key;
}

void note_problem(PlanMatcher& m, const std::string& source, const std::string& asset, const std::string& message) {
  m.errors.push_back(Json{{"source", source}, {"asset", asset}, {"message", base::cut_code_points(message, 200)}});
}

void note_problem(PlanMatcher& m, const Json& c, const std::string& message) {
  note_problem(m, text_of(c, "source"), text_of(c, "asset_id"), message);
}

}  // namespace kestrio::durvex::build
