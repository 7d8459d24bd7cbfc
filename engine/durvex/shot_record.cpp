#include "durvex/shot_record.hpp"

#include "base/text.hpp"

#include <cmath>
#include <filesystem>

namespace kestrio::durvex::build {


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

std::pair<long long, long long> file_stamp(const std::string& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec) return {-1, -1};
  const auto time = std::filesystem::last_write_time(path, ec);
  return {static_cast<long long>(size), ec ? -1 : static_cast<long long>(time.time_since_epoch().count())};
}

void note_problem(PlanMatcher& m, const std::string& source, const std::string& asset, const std::string& message) {
  m.errors.push_back(Json{{"source", source}, {"asset", asset}, {"message", base::cut_code_points(message, 200)}});
}

void note_problem(PlanMatcher& m, const Json& c, const std::string& message) {
  note_problem(m, text_of(c, "source"), text_of(c, "asset_id"), message);
}

}  // namespace kestrio::durvex::build
