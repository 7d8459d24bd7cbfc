#include "durvex/match_keys.hpp"

#include <cmath>

#include "base/atomic_file.hpp"
#include "base/errors.hpp"
#include "base/hashing.hpp"
#include "base/regex.hpp"
#include "base/text.hpp"
#include "durvex/match_checks.hpp"
#include "durvex/match_records.hpp"
#include "durvex/match_settings.hpp"
#include "durvex/no_children.hpp"

namespace kestrio::durvex::matcher {

namespace fs = std::filesystem;

namespace {

const Json& need(const Json& c, const char* key) {
  if (!c.is_object() || !c.contains(key)) throw base::KeyError(key);
  return c.at(key);
}

bool moment_of_own_or_film(const Json& c) {
  const bool film = c.contains("film") && base::truthy(c.at("film"));
  return (cand_text(c, "source") == "my_media" || film) && c.contains("clip_start") && !c.at("clip_start").is_null();
}

fs::path store_of(const fs::path& project_dir) { return project_dir / "cache" / RESUME_FILE; }

}  // namespace

std::string asset_key(const Json& c) {
  const Json& source = need(c, "source");
  const Json& id = need(c, "asset_id");
  const auto text = [](const Json& v) { return v.is_string() ? v.get<std::string>() : base::json_text(v); };
  return text(source) + ":" + base::to_lower(text(id));
}

std::string cand_key(const Json& c) {
  std::string key = asset_key(c);
  if (moment_of_own_or_film(c)) key += "@" + base::json_text(c.at("clip_start"));
  return key;
}

std::string variety_key(const Json& c) {
  std::string key = asset_key(c);
  if (!moment_of_own_or_film(c) || cand_text(c, "kind") != "video") return key;
  const Json& duration = c.contains("duration") ? c.at("duration") : Json(nullptr);
  if (!duration.is_null() && !duration.is_number()) throw base::ValueError("A candidate's duration must be a number.");
  const double seconds = duration.is_number() ? duration.get<double>() : 0.0;
  if (seconds < LONG_SOURCE || !c.at("clip_start").is_number()) return key;
  const auto span = static_cast<long long>(std::floor(c.at("clip_start").get<double>() / MOMENT_SPAN));
  return key + "@" + std::to_string(span);
}

std::string resume_key(const std::vector<std::string>& parts) {
  return base::sha1_hex(base::join(parts, "\u241F")).substr(0, 16);
}

std::string check_version() { return resume_key({VERIFY, no_children::CHECK_RULE}); }

int resume_count(const fs::path& project_dir) {
  try {
    const auto text = base::read_file(store_of(project_dir));
    if (!text) return 0;
    const Json data = base::json_parse(*text);
    return data.is_object() ? static_cast<int>(data.size()) : 0;
  } catch (const std::exception&) {
    return 0;
  }
}

void clear_resume(const fs::path& project_dir) {
  std::error_code ec;
  fs::remove(store_of(project_dir), ec);
}

namespace detail {

std::string safe(const std::string& s) {
  static const base::Regex unsafe(R"([^\p{L}\p{N}_.\-]+)");
  return base::cut_code_points(unsafe.replace(s, "_"), 80);
}

}  // namespace detail

}  // namespace kestrio::durvex::matcher
