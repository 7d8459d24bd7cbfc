#include "render/watchcheck.hpp"

#include <algorithm>
#include <cmath>
#include <map>

#include <fmt/format.h>

#include "base/atomic_file.hpp"
#include "base/numbers.hpp"
#include "core/project.hpp"

namespace kestrio::render::watchcheck {

namespace {

constexpr const char* DASH = "\u2013";

double round1(double v) { return base::round_half_even(v, 1); }
std::string whole(double v) { return fmt::format("{:.0f}", base::round_half_even(v)); }
std::string percent(double share) { return whole(share * 100.0) + "%"; }

Json spans_json(const std::vector<Span>& spans) {
  Json out = Json::array();
  for (const auto& [a, b] : spans) out.push_back(Json::array({round1(a), round1(b)}));
  return out;
}

bool dark(const std::vector<float>& frame) {
  std::vector<double> v(frame.begin(), frame.end());
  double sum = 0.0;
  for (double x : v) sum += x;
  return sum / static_cast<double>(v.size()) < BLACK && base::percentile(v, 98) < BLACK_PEAK;
}

// The middle second of every dip-to-black transition on the video track.
std::vector<double> dip_times(const Json& timeline) {
  std::vector<double> out;
  if (!timeline.is_object()) return out;
  const Json tracks = timeline.value("tracks", Json::object());
  if (!tracks.is_object()) return out;
  const Json video = tracks.value("video", Json::array());
  if (!video.is_array()) return out;
  for (const Json& item : video) {
    if (!item.is_object()) continue;
    const Json t = item.value("transition_in", Json::object());
    if (!t.is_object() || t.value("style", Json()) != "dip") continue;
    const Json d = t.value("duration", Json());
    const double half = d.is_number() ? d.get<double>() / 2.0 : 0.0;
    out.push_back(item.at("start").get<double>() + half);
  }
  return out;
}

}  // namespace

std::string clock(double s) {
  const auto minutes = static_cast<long long>(std::floor(s / 60.0));
  const auto secs = static_cast<int>(std::fmod(s, 60.0) < 0 ? std::fmod(s, 60.0) + 60.0 : std::fmod(s, 60.0));
  return fmt::format("{}:{:02d}", minutes, secs);
}

namespace detail {

Json report(const Frames& frames, const Sound& heard, const Json& timeline, bool era, const std::optional<AssetSet>& own) {
  if (frames.size() < 2)
    return Json{{"score", 0}, {"notes", Json::array({"The video couldn't be read for the check."})}, {"static", Json::array()}, {"black", Json::array()}};
  std::vector<bool> still;
  for (double d : pair_diffs(frames)) still.push_back(d < STILL_DIFF);
  for (const auto& [a, b] : moving_photo_spans(timeline)) {
    const auto from = static_cast<std::size_t>(std::max(0.0, std::trunc(a * FPS)));
    const auto to = static_cast<std::size_t>(std::max(0.0, std::trunc(b * FPS)));
    for (std::size_t i = from; i < to && i < still.size(); ++i) still[i] = false;
  }
  std::vector<Span> statics;
  for (const auto& [i, j] : runs(still, static_cast<std::size_t>(STATIC_SECONDS * FPS)))
    statics.emplace_back(static_cast<double>(i) / FPS, static_cast<double>(j + 1) / FPS);
  std::vector<bool> dark_flags;
  for (const auto& f : frames) dark_flags.push_back(dark(f));
  std::vector<Span> blacks;
  for (const auto& [i, j] : runs(dark_flags, 1)) blacks.emplace_back(static_cast<double>(i) / FPS, static_cast<double>(j) / FPS);
  const double duration = static_cast<double>(frames.size()) / FPS;
  const double still_share =
      static_cast<double>(std::count(still.begin(), still.end(), true)) / static_cast<double>(still.size());

  std::vector<std::string> notes;
  std::map<std::string, double, std::less<>> tally;
  for (const auto& [a, b] : statics) {
    notes.push_back(clock(a) + DASH + clock(b) + ": " + whole(b - a) + " s with almost nothing moving on screen.");
    tally["static"] += 1.2 * (b - a);
  }
  const auto dips = dip_times(timeline);
  for (const auto& [a, b] : blacks) {
    const bool at_dip = std::any_of(dips.begin(), dips.end(), [&](double t) { return a - 1.0 <= t && t <= b + 1.0; });
    if (at_dip || a <= 0.5 || b >= duration - 0.5) continue;
    notes.push_back(clock(a) + ": black screen for " + fmt::format("{:.1f}", round1(b - a)) + " s.");
    tally["black"] += 8;
  }
  tally["still"] = std::max(0.0, still_share - 0.15) * 40.0;
  for (const auto& [a, b] : heard.silence) {
    notes.push_back(clock(a) + DASH + clock(b) + ": " + whole(b - a) + " s of silence.");
    tally["silence"] += 6 + (b - a);
  }
  for (const auto& [t, d] : heard.jumps) {
    notes.push_back(clock(t) + ": the sound suddenly gets " + whole(d) + " dB louder.");
    tally["jump"] += 4;
  }
  Json stats;
  if (!timeline.is_null()) {
    stats = timeline_stats(timeline, own);
    const double plain = stats["plain_share"].get<double>();
    const double moving = stats["moving_footage_share"].get<double>();
    const double own_share = stats.value("own_photo_share", 0.0);
    const double longest = stats["longest_without_moving_footage"].get<double>();
    const int repeated = stats["repeated_clips"].get<int>();
    if (plain > 0.02) {
      notes.push_back(percent(plain) + " of the video is graphics on a plain backdrop.");
      tally["plain"] = plain * 60.0;
    }
    if (moving < 0.5) {
      if (own_share >= OWN_PHOTOS && !era) {
        notes.push_back(percent(moving) + " is moving footage: fair for a video built on your own photos (" + percent(own_share) +
                        " of it), which are the real record of its subject.");
        era = true;
      } else if (era) {
        notes.push_back(percent(moving) + " is moving footage: fair for a story set before film was common, where photos are the real record.");
      } else {
        notes.push_back("Only " + percent(moving) +
                        " is moving footage; the rest is stills or graphics. More clips would make it feel less produced.");
        tally["footage"] = (0.5 - moving) * 40.0;
      }
    }
    if (longest > 12 && !era) {
      notes.push_back(whole(longest) + " s in a row without a moving clip.");
      tally["run"] = longest - 12;
    }
    if (repeated > 0) {
      notes.push_back(std::to_string(repeated) + " clip(s) appear more than once.");
      tally["repeat"] = 3.0 * repeated;
    }
  }
  double charged = 0.0;
  for (const auto& [kind, cap] : CAPS) {
    const auto it = tally.find(kind);
    if (it != tally.end()) charged += std::min(it->second, cap);
  }
  const double score = std::clamp(base::round_half_even(100.0 - charged), 0.0, 100.0);

  Json out = Json::object();
  out["score"] = static_cast<int>(score);
  out["notes"] = notes;
  out["static"] = spans_json(statics);
  out["black"] = spans_json(blacks);
  out["silence"] = spans_json(heard.silence);
  out["jumps"] = spans_json(heard.jumps);
  out["still_share"] = base::round_half_even(still_share, 3);
  out["duration"] = round1(duration);
  if (stats.is_object())
    for (const auto& [k, v] : stats.items()) out[k] = v;
  return out;
}

}  // namespace detail

Json check(const std::string& video, const Json& timeline, bool photo_era, const std::optional<AssetSet>& own) {
  const Frames frames = samples(video);
  if (frames.size() < 2) return detail::report(frames, {}, timeline, photo_era, own);
  return detail::report(frames, sound(levels(video)), timeline, photo_era, own);
}

bool photo_era(const core::project::Project& project, const EraReader& era) {
  try {
    const auto plan = base::read_json_file(project.dir() / "footage_plan.json");
    if (!plan || !plan->is_object() || !era) return false;
    const Json beats = plan->value("beats", Json::object());
    if (!beats.is_object()) return false;
    int kept = 0, old = 0;
    for (const auto& [key, beat] : beats.items()) {
      const Json e = beat.is_object() ? beat.value("era", Json()) : Json();
      const auto range = era(base::truthy(e) ? base::plain_text(e) : "");
      if (!range) continue;
      ++kept;
      if (range->second < PHOTO_ERA_BEFORE) ++old;
    }
    return kept >= 5 && 2 * old > kept;
  } catch (const std::exception&) {
    return false;
  }
}

Json run_for(const core::project::Project& project, const std::string& video, const base::LogFn& log, const EraReader& era) {
  const base::LogFn say = log ? log : [](const std::string&) {};
  try {
    const Json data = project.load();
    const Json tl = data.is_object() ? data.value("timeline", Json()) : Json();
    const bool old = photo_era(project, era);
    const AssetSet own = own_assets(tl);
    Json record = check(video, tl, old, own);
    base::write_atomic(project.dir() / "watchability.json", base::json_text(record, {.indent = 1}));
    const auto& notes = record["notes"];
    say("Watchability " + std::to_string(record["score"].get<int>()) + "/100" +
        (notes.empty() ? "" : ": " + notes[0].get<std::string>()));
    return record;
  } catch (const std::exception& e) {
    say(std::string("Couldn't run the watchability check (") + e.what() + "); the video is fine");
    return nullptr;
  }
}

}  // namespace kestrio::render::watchcheck
