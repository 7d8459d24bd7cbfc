#include "durvex/build_clean.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fmt/format.h>
#include <map>
#include <tuple>

#include "base/process.hpp"
#include "base/text.hpp"
#include "core/media_tools.hpp"
#include "durvex/build_settings.hpp"
#include "durvex/no_children.hpp"
#include "render/watchcheck.hpp"

namespace kestrio::durvex::build {

namespace {

constexpr std::size_t DARK_FRAME = 32 * 18;
constexpr std::size_t DARK_PERCENTILE = 564;  // 0.98 x 576, rounded down

// A key with a value: present, and not empty, false or null.
std::string value_text(const Json& cand, const char* key) {
  if (!cand.is_object()) return "";
  const auto it = cand.find(key);
  if (it == cand.end() || !base::truthy(*it)) return "";
  return it->is_string() ? it->get<std::string>() : base::json_text(*it);
}

std::string line_of(const Json& item) {
  const std::string id = item.value("id", std::string());
  const auto dash = id.rfind('-');
  return dash == std::string::npos ? id : id.substr(0, dash);
}

double length(const Json& item) { return item.value("end", 0.0) - item.value("start", 0.0); }

bool sliver(const Json& item) { return length(item) < SLIVER - 0.000001; }

bool plain(const Json& item) {
  const auto it = item.find("transition_in");
  if (it == item.end() || it->is_null()) return true;
  const auto d = it->find("duration");
  const bool no_length = d == it->end() || d->is_null() || (d->is_number() && d->get<double>() == 0.0);
  const auto t = it->find("type");
  const bool cut = t == it->end() || t->is_null() || *t == "cut";
  return no_length && cut;
}

}  // namespace

bool is_card(const Shot& s) {
  if (!value_text(s.cand, "card_subject").empty()) return true;
  return s.asset.rfind("pramble:card-", 0) == 0;
}

std::string card_key(const Shot& s) {
  for (const char* key : {"card_subject", "name_card", "title"}) {
    if (std::string v = value_text(s.cand, key); !v.empty()) return v;
  }
  return s.asset;
}

std::string kid_title(const Json& cand) {
  std::vector<std::string> parts{value_text(cand, "title")};
  if (cand.is_object() && cand.contains("tags") && cand["tags"].is_array()) {
    for (const Json& t : cand["tags"]) parts.push_back(t.is_string() ? t.get<std::string>() : base::json_text(t));
  }
  return base::join(parts, " ");
}

std::string kid_reasons(const Shot& s) {
  const Json empty = Json::object();
  const Json& c = s.cand.is_object() ? s.cand : empty;
  const Json check = c.contains("check") && c["check"].is_object() ? c["check"] : empty;
  const Json tags = check.contains("tags") && check["tags"].is_object() ? check["tags"] : empty;
  const Json match = c.contains("match") && c["match"].is_object() ? c["match"] : empty;
  return base::join({value_text(s.match, "reason"), value_text(match, "reason"), value_text(check, "reason"),
                     value_text(tags, "shows")},
                    " ");
}

bool chosen(const Shot& s) { return !value_text(s.cand, "pinned").empty() || value_text(s.match, "level") == "user"; }

namespace {
bool exempt(const Shot& s) {
  if (chosen(s) || is_card(s)) return true;
  const std::string source = value_text(s.cand, "source");
  return source == "pramble" || source == "source_page";
}
}  // namespace

bool has_kid(const Shot& s) { return !exempt(s) && no_children::has_kid(kid_title(s.cand), kid_reasons(s)); }

bool shows_child(const Shot& s, const std::string& line) {
  if (exempt(s)) return false;
  return no_children::blocked(kid_title(s.cand), kid_reasons(s), line) || (line.empty() && has_kid(s));
}

int drop_children(std::vector<std::vector<Shot>>& shots_per_beat, std::vector<matcher::Pick>& picks) {
  int removed = 0, calm = 0;
  for (std::size_t i = 0; i < shots_per_beat.size(); ++i) {
    matcher::Pick* pick = i < picks.size() ? &picks[i] : nullptr;
    const std::string line = pick ? pick->text : "";
    for (Shot& shot : shots_per_beat[i]) {
      if (shot.kind != "image" && shot.kind != "video") continue;
      bool out = shows_child(shot, line);
      if (!out && has_kid(shot)) out = ++calm > no_children::MAX_KID_SHOTS;
      if (!out) continue;
      Shot gap(nullptr, "", "color", shot.duration);
      gap.subject_id = shot.subject_id;
      gap.gap = true;
      shot = std::move(gap);
      if (pick) pick->gap = true;
      ++removed;
    }
  }
  return removed;
}

namespace detail {

bool dark_frames(const std::string& bytes) {
  const std::size_t n = bytes.size() / DARK_FRAME;
  if (n == 0) return false;
  const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data());
  std::size_t dark = 0, run = 0, longest = 0;
  for (std::size_t k = 0; k < n; ++k) {
    const std::uint8_t* frame = p + k * DARK_FRAME;
    double sum = 0;
    for (std::size_t i = 0; i < DARK_FRAME; ++i) sum += frame[i];
    bool is_dark = false;
    if (sum / static_cast<double>(DARK_FRAME) < DARK) {
      std::vector<std::uint8_t> sorted(frame, frame + DARK_FRAME);
      std::nth_element(sorted.begin(), sorted.begin() + DARK_PERCENTILE, sorted.end());
      is_dark = sorted[DARK_PERCENTILE] < DARK_PEAK;
    }
    run = is_dark ? run + 1 : 0;
    longest = std::max(longest, run);
    dark += is_dark ? 1 : 0;
  }
  return static_cast<double>(dark) / static_cast<double>(n) >= 0.5 || static_cast<double>(longest) / 2.0 >= DARK_RUN;
}

}  // namespace detail

bool too_dark(const std::string& path, double start, double seconds) {
  try {
    base::ProcessOptions options;
    options.timeout = std::chrono::seconds(120);
    const auto result = base::run_process({core::media_tools::ffmpeg(), "-v", "error", "-ss", fmt::format("{:.3f}", start),
                                           "-t", fmt::format("{:.3f}", seconds), "-i", path, "-vf",
                                           "fps=2,scale=32:18,format=gray", "-f", "rawvideo", "-"},
                                          options);
    if (result.timed_out) return false;
    return detail::dark_frames(result.out);
  } catch (const std::exception&) {
    return false;
  }
}

int mark_still_clips(std::vector<std::vector<Shot>>& shots_per_beat,
                     const std::function<std::string(const std::string&)>& resolve, const StillShare& share) {
  const StillShare measure = share ? share : StillShare(&render::watchcheck::still_share);
  std::map<std::tuple<std::string, double, double>, bool> seen;
  int n = 0;
  for (auto& line : shots_per_beat) {
    for (Shot& x : line) {
      if (x.kind != "video" || x.static_ || x.duration < STILL_CHECK_MIN || x.asset.empty()) continue;
      const auto key = std::make_tuple(x.asset, base::round_half_even(x.source_in, 2), base::round_half_even(x.duration, 2));
      auto it = seen.find(key);
      if (it == seen.end()) {
        bool still = false;
        try {
          const std::string path = resolve(x.asset);
          still = !path.empty() && measure(path, x.source_in, x.duration) >= STATIC_SHARE;
        } catch (const std::exception&) {
          still = false;
        }
        it = seen.emplace(key, still).first;
      }
      if (it->second) {
        x.static_ = true;
        ++n;
      }
    }
  }
  return n;
}

int split_long_stills(std::vector<std::vector<Shot>>& shots_per_beat) {
  int n = 0;
  for (auto& line : shots_per_beat) {
    std::vector<Shot> out;
    for (const Shot& x : line) {
      if (x.kind != "image" || x.detail || is_card(x) || !(x.duration > LONG_STILL) || x.duration / 2 < MIN_SHOT) {
        out.push_back(x);
        continue;
      }
      const double half = x.duration / 2;
      Shot wide = x;
      wide.duration = half;
      Shot closer = x;
      closer.duration = x.duration - half;
      closer.detail = true;
      out.push_back(std::move(wide));
      out.push_back(std::move(closer));
      ++n;
    }
    line = std::move(out);
  }
  return n;
}

std::vector<Json> merge_slivers(std::vector<Json> video) {
  std::vector<Json> out;
  for (Json& item : video) {
    if (sliver(item) && !out.empty() && line_of(out.back()) == line_of(item) && plain(item)) {
      out.back()["end"] = item["end"];
      continue;
    }
    out.push_back(std::move(item));
  }
  std::size_t k = 0;
  while (k + 1 < out.size()) {
    Json& here = out[k];
    Json& next = out[k + 1];
    const bool first_of_line = k == 0 || line_of(out[k - 1]) != line_of(here);
    if (!(sliver(here) && line_of(here) == line_of(next) && plain(next) && first_of_line)) {
      ++k;
      continue;
    }
    const double d = next.value("start", 0.0) - here.value("start", 0.0);
    next["start"] = here["start"];
    if (next.value("kind", std::string()) == "video") {
      const auto s = next.find("source_in");
      const double src = s != next.end() && s->is_number() ? s->get<double>() : 0.0;
      next["source_in"] = base::round_half_even(std::max(0.0, src - d), 3);
    }
    const auto t = here.find("transition_in");
    if (t == here.end() || !base::truthy(*t)) {
      next.erase("transition_in");
    } else {
      next["transition_in"] = *t;
    }
    out.erase(out.begin() + static_cast<std::ptrdiff_t>(k));
  }
  return out;
}

}  // namespace kestrio::durvex::build
