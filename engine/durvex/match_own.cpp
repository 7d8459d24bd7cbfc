// What the matcher asks the customer's own library: the original shots of their videos (a
// finished video of theirs is many shots, and the next shot of an old edit can show anything),
// whether a stretch plays on cleanly, and their media for a named subject. A library that can't
// be opened or read never fails a build here; it only knows nothing.
#include <cmath>

#include "base/regex.hpp"
#include "base/text.hpp"
#include "core/library.hpp"
#include "core/shot_tags.hpp"
#include "durvex/match_search.hpp"
#include "durvex/match_util.hpp"
#include "providers/stock_footage/my_media.hpp"

namespace kestrio::durvex::matcher {

using util::text_at;

namespace {

constexpr double EARLY = 0.05;        // a time this much before a shot's start counts as in it
constexpr double UNTAGGED_MAX = 1.5;  // shorter shots are never tagged

// The media record of the customer's video behind `c`; none for anything else or a library that
// can't tell.
std::optional<Json> own_video(const Json& c) {
  if (text_at(c, "source") != "my_media" || text_at(c, "kind") != "video") return std::nullopt;
  try {
    return providers::stock_footage::MyMedia::lib()->get(text_at(c, "asset_id"));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The record's original shots, in the order of the video.
std::vector<std::pair<double, double>> shots_of(const Json& record) {
  std::vector<std::pair<double, double>> out;
  if (!record.contains("shots") || !record["shots"].is_array()) return out;
  for (const Json& s : record["shots"]) out.emplace_back(s.at(0).get<double>(), s.at(1).get<double>());
  return out;
}

}  // namespace

std::optional<std::pair<double, double>> own_shot_bounds(const Json& c, double at) {
  const auto record = own_video(c);
  if (!record) return std::nullopt;
  for (const auto& [a, b] : shots_of(*record))
    if (a - EARLY <= at && at < b) return std::make_pair(a, b);
  return std::nullopt;
}

double own_shot_end(const Json& c, double start) {
  const auto record = own_video(c);
  if (!record) return 0.0;
  for (const auto& [a, b] : shots_of(*record))
    if (a - EARLY <= start && start < b) return std::min(b, start + SHOT_RUN);
  return 0.0;
}

bool own_clean_run(const Json& c, double start, double need) {
  if (text_at(c, "source") != "my_media" || text_at(c, "kind") != "video") return false;
  std::optional<Json> record;
  std::map<double, Json> tags;
  try {
    const auto lib = providers::stock_footage::MyMedia::lib();
    const std::string mid = text_at(c, "asset_id");
    record = lib->get(mid);
    tags = lib->shot_tags(mid);
  } catch (const std::exception&) {
    return false;
  }
  if (!record) return false;
  if (start + need > util::num_at(*record, "duration")) return false;
  for (const auto& [a, b] : shots_of(*record)) {
    if (!(a < start + need && start < b)) continue;
    const auto it = tags.find(base::round_half_even(a, 3));
    const Json t = it == tags.end() ? Json() : it->second;
    if (b - a >= UNTAGGED_MAX && (t.is_null() || t.empty())) return false;
    if (!core::shot_tags::bad(t).empty()) return false;
  }
  return true;
}

std::vector<Json> tagged_media(const std::string& name) {
  try {
    core::library::Library lib;
    return lib.subject_candidates(name);
  } catch (const std::exception&) {
    return {};
  }
}

std::set<std::string> rejected_for(const std::string& name) {
  try {
    core::library::Library lib;
    return lib.rejected(name);
  } catch (const std::exception&) {
    return {};
  }
}

std::vector<Json> own_photos(const std::string& name) {
  // A confirmed copy keeps the file's own name behind a ten-hex-digit prefix.
  static const base::Regex copy_prefix("^[0-9a-f]{10}_");
  const auto base_name = [](const Json& c) {
    const std::string file = std::filesystem::path(text_at(c, "local_path")).filename().string();
    return base::to_lower(copy_prefix.replace(file, "", false));
  };
  std::vector<Json> out = tagged_media(name);
  std::set<std::string> seen, names;
  for (const Json& c : out) {
    seen.insert(cand_key(c));
    names.insert(base_name(c));
  }
  std::vector<Json> named;
  try {
    core::library::Library lib;
    for (Json& c : lib.named_candidates(name))
      if (!seen.contains(cand_key(c)) && !names.contains(base_name(c))) named.push_back(std::move(c));
  } catch (const std::exception&) {
    named.clear();
  }
  const std::set<std::string> rejected = rejected_for(name);
  for (Json& c : named)
    if (!rejected.contains(cand_key(c))) out.push_back(std::move(c));
  return out;
}

}  // namespace kestrio::durvex::matcher
