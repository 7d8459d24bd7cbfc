#include "render/watchcheck.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <numeric>
#include <tuple>

#include "base/errors.hpp"
#include "base/sqlite.hpp"
#include "base/text.hpp"
#include "core/keep.hpp"
#include "core/library.hpp"

namespace kestrio::render::watchcheck {

namespace {

const Json& empty_object() {
  static const Json e = Json::object();
  return e;
}

// The value under `key` of a record, or null when the record isn't one or lacks the key.
const Json& field(const Json& rec, const char* key) {
  static const Json none = nullptr;
  if (!rec.is_object()) return none;
  const auto it = rec.find(key);
  return it == rec.end() ? none : *it;
}

// A record under `key`, or an empty one when it is missing, null, empty or not a record.
const Json& record_at(const Json& rec, const char* key) {
  const Json& v = field(rec, key);
  return v.is_object() && !v.empty() ? v : empty_object();
}

std::string text_of(const Json& v) { return base::plain_text(v); }

// A time of an item as a number; a missing time or one that isn't a number is an error.
double seconds_at(const Json& item, const char* key) {
  if (!item.is_object()) throw base::ValueError("A timeline item is not a record.");
  const Json& v = field(item, key);
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) {
    const std::string s = v.get<std::string>();
    char* end = nullptr;
    const double d = std::strtod(s.c_str(), &end);
    if (!s.empty() && end == s.c_str() + s.size()) return d;
  }
  throw base::ValueError("A timeline item has no readable '" + std::string(key) + "'.");
}

double source_in(const Json& item) {
  const Json& v = field(item, "source_in");
  return v.is_null() ? 0.0 : seconds_at(item, "source_in");
}

// The items of the video track, as stored.
std::vector<Json> video_items(const Json& timeline) {
  const Json& v = field(record_at(timeline, "tracks"), "video");
  if (!v.is_array()) return {};
  return {v.begin(), v.end()};
}

bool moving_name(const std::string& asset) {
  const std::string low = base::ascii_lower(asset);
  return std::any_of(VIDEO_EXT.begin(), VIDEO_EXT.end(), [&](std::string_view e) { return low.ends_with(e); });
}

}  // namespace

bool is_own(const Json& item) { return text_of(field(item, "asset")).starts_with("my_media:"); }

bool is_map(const Json& item) {
  const Json& g = field(item, "graphic");
  if (!g.is_object() || field(item, "kind") != "graphic") return false;
  const Json& layers = field(g, "layers");
  if (!layers.is_array()) return false;
  return std::any_of(layers.begin(), layers.end(), [](const Json& l) { return field(l, "type") == "map"; });
}

std::vector<Span> moving_photo_spans(const Json& timeline) {
  std::vector<Span> out;
  for (const Json& item : video_items(timeline)) {
    const bool kenburns = field(item, "kind") == "image" && field(record_at(item, "motion"), "type") == "kenburns";
    if (kenburns || is_map(item)) out.emplace_back(seconds_at(item, "start"), seconds_at(item, "end"));
  }
  return out;
}

AssetSet own_assets(const Json& timeline) {
  AssetSet keys;
  for (const Json& item : video_items(timeline))
    if (is_own(item)) keys.insert(text_of(field(item, "asset")));
  if (keys.empty()) return keys;
  try {
    core::library::Library lib;
    AssetSet out;
    for (const std::string& key : keys) {
      std::string mid = key.substr(key.find(':') + 1);
      mid = mid.substr(0, mid.find('@'));
      const auto rec = lib.get(mid);
      if (!rec) continue;
      bool stock = false;
      for (const auto& row : lib.db().execute("SELECT license FROM subjects WHERE media_id=?", {mid}).fetchall()) {
        const auto& v = row[0];
        if (!v.is_null() && !v.as_text().empty() && v.as_text() != "user-supplied") stock = true;
      }
      if (stock) continue;
      if (core::keep::info_for(text_of(field(*rec, "path")))) continue;
      out.insert(key);
    }
    return out;
  } catch (const std::exception&) {
    return keys;
  }
}

Json timeline_stats(const Json& timeline, const std::optional<AssetSet>& own) {
  struct Use {
    double from, to, at;
  };
  struct Asset {
    int count = 0;
    std::vector<double> starts;
    std::vector<Use> uses;
    std::vector<double> repeats;
    bool reused = false;  // its count comes from comparing source ranges
  };
  const std::vector<Json> items = video_items(timeline);
  std::vector<double> starts, durs;
  double total = 0.0;
  for (const Json& item : items) {
    starts.push_back(seconds_at(item, "start"));
    durs.push_back(std::max(0.0, seconds_at(item, "end") - starts.back()));
    total += durs.back();
  }
  if (total == 0.0) total = 1.0;

  AssetSet own_photos;
  for (const Json& item : items)
    if (field(item, "kind") == "image" && is_own(item)) own_photos.insert(text_of(field(item, "asset")));

  std::vector<std::size_t> order(items.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return starts[a] < starts[b]; });

  double plain = 0, graphics = 0, footage = 0, own_time = 0, run = 0, longest = 0;
  std::map<std::string, Asset> assets;
  const Json* prev = nullptr;
  for (const std::size_t i : order) {
    const Json& item = items[i];
    const double d = durs[i];
    const Json& g = record_at(item, "graphic");
    const Json* bg = &record_at(g, "background");
    const std::string own_asset = text_of(field(item, "asset"));
    std::string a = base::truthy(field(*bg, "asset")) ? text_of(field(*bg, "asset")) : own_asset;
    if (a == "@clip") {
      a = own_asset;
      bg = &empty_object();
    }
    const Json& kind = field(item, "kind");
    const Json& bg_kind = field(*bg, "kind");
    if (kind == "graphic" && (bg_kind.is_null() || bg_kind == "solid" || bg_kind == "gradient") && !is_map(item)) plain += d;
    if (base::truthy(field(g, "layers"))) graphics += d;
    if (kind == "image" && (own ? own->count(own_asset) > 0 : is_own(item))) own_time += d;
    if (kind == "video" || bg_kind == "footage" || bg_kind == "video" || moving_name(a)) {
      footage += d;
      run = 0;
    } else {
      run += d;
      longest = std::max(longest, run);
    }
    const bool carries = kind == "image" && prev && text_of(field(*prev, "asset")) == a &&
                         std::fabs(seconds_at(*prev, "end") - starts[i]) < 0.05;
    prev = &item;
    if (a.empty() || bg_kind == "blur" || carries) continue;
    Asset& rec = assets[a];
    rec.count += 1;
    rec.starts.push_back(base::round_half_even(starts[i], 1));
    if (kind == "video" && a == own_asset) {
      const double s0 = source_in(item);
      rec.uses.push_back({s0, s0 + d, starts[i]});
    }
  }

  for (auto& [id, rec] : assets) {
    if (rec.uses.size() < 2) continue;
    std::stable_sort(rec.uses.begin(), rec.uses.end(), [](const Use& x, const Use& y) { return x.at < y.at; });
    for (std::size_t k = 0; k < rec.uses.size(); ++k) {
      const Use& x = rec.uses[k];
      const bool again = std::any_of(rec.uses.begin(), rec.uses.begin() + static_cast<std::ptrdiff_t>(k), [&](const Use& y) {
        return y.from - 1.0 < x.to && x.from < y.to + 1.0 && std::fabs(x.from - y.to) > 0.05;
      });
      if (again) rec.repeats.push_back(base::round_half_even(x.at, 1));
    }
    rec.count = 1 + static_cast<int>(rec.repeats.size());
    rec.reused = true;
  }

  int repeated = 0;
  std::vector<double> repeats;
  for (auto& [id, rec] : assets) {
    const int allowance = id.starts_with("my_media:") && own_photos.count(id) ? OWN_AGAIN : 1;
    repeated += std::max(0, rec.count - allowance);
    if (rec.count <= allowance) continue;
    if (rec.reused) {
      repeats.insert(repeats.end(), rec.repeats.begin() + (allowance - 1), rec.repeats.end());
    } else {
      std::sort(rec.starts.begin(), rec.starts.end());
      repeats.insert(repeats.end(), rec.starts.begin() + allowance, rec.starts.end());
    }
  }
  std::sort(repeats.begin(), repeats.end());

  Json out = Json::object();
  out["plain_share"] = base::round_half_even(plain / total, 3);
  out["graphics_share"] = base::round_half_even(graphics / total, 3);
  out["moving_footage_share"] = base::round_half_even(footage / total, 3);
  out["longest_without_moving_footage"] = base::round_half_even(longest, 1);
  out["own_photo_share"] = base::round_half_even(own_time / total, 3);
  out["repeated_clips"] = repeated;
  out["repeats"] = repeats;
  return out;
}

}  // namespace kestrio::render::watchcheck
