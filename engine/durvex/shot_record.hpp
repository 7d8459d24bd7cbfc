#pragma once
// The planned pieces of a long-form video's picture track. A beat's footage options become a short
// list of Shots that cover its seconds: a clip, a still, a plain colour filler or a drawn graphic,
// with its length on screen and where it starts in its file. Later passes change, split, join and
// add shots in place; the timeline turns each shot into one video-track item.
//
// This header also holds the footage keys the reuse rules count by, and the interface through
// which the planners reach the build's footage matcher.
#include "base/json_text.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <limits>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace kestrio::durvex::matcher {
struct Pick;
}

namespace kestrio::durvex::build {

using base::Json;

inline constexpr double INF = std::numeric_limits<double>::infinity();

struct Shot {
  Json cand = nullptr;  // the footage offer in its dict form; null for a colour filler
  std::string asset;    // the asset id the renderer resolves; "" for fillers and graphics
  std::string kind;     // "video", "image", "color" or "graphic"
  double duration = 0.0;
  double source_in = 0.0;  // where the shot starts in the asset's file
  int width = 0;
  int height = 0;
  Json match = nullptr;    // the check verdict {"level", "reason"}, or null
  std::string subject_id;
  bool gap = false;        // stands in for a hole no verified footage could fill
  double avail = 0.0;      // footage seconds from source_in the shot may play in all; 0 when unknown
  Json graphic = nullptr;  // the drawn graphic's plan, for kind "graphic"
  bool static_ = false;    // the clip barely moves over the stretch used ("static")
  double speed = 1.0;      // footage seconds played per second on screen
  bool detail = false;     // the closer half of a split long still

  Shot() = default;
  Shot(Json cand_, std::string asset_, std::string kind_, double duration_)
      : cand(std::move(cand_)), asset(std::move(asset_)), kind(std::move(kind_)), duration(duration_) {}
};

// The four values fetching a clip's footage gives: the ledger key of the asset, the local file,
// where the stretch starts in it and how many seconds of footage are usable from there.
struct Moment {
  std::string key;
  std::string path;
  double src_in = 0.0;
  double avail = 0.0;
};

// ---- Footage keys ----

// The piece of media: source, ":" and the lower-cased asset id.
std::string asset_key(const Json& c);
// The unit the reuse rules count: the asset key, or for a long own video or film moment the asset
// key, "@" and the 30-second stretch its clip starts in.
std::string variety_key(const Json& c);
// One name per piece of footage, the same on every line.
std::string cand_key(const Json& c);

// ---- Reading candidate dicts ----

// The text of entry `key` of a dict ("" when missing or null; numbers in their number text).
std::string text_of(const Json& c, const std::string& key);
// The number under `key`, `d` when missing, null or not a number.
double num_of(const Json& c, const std::string& key, double d = 0.0);
// The verdict level of a candidate or verdict dict's "match" ("" when none).
std::string level_of(const Json& verdict);
// The verdict reason ("" when none).
std::string reason_of(const Json& verdict);

// ---- The matcher, as the planners see it ----

// What the planners use of the build's footage matcher and of the checks the build wires in from
// its neighbours. The build hands one per video; tests hand a fake over real files.
class PlanMatcher {
 public:
  virtual ~PlanMatcher() = default;

  // Footage problems of the build: {"source", "asset", "message"}.
  std::vector<Json> errors;
  // My Media ids loaded for the channel, and the channel's clip length for them (0: no limit).
  std::set<std::string> loaded_media;
  double clip_cap = 0.0;

  // Whether footage may play under this beat in a normal build.
  virtual bool usable(const Json& c, const matcher::Pick& pick) = 0;
  // A still fetched into the project: (ledger key, local path). Throws when it can't be had.
  virtual std::pair<std::string, std::string> fetch(const Json& c) = 0;
  // The video moment for a candidate and the seconds needed. Throws when nothing can play.
  virtual Moment fetch_clip(const Json& c, double need) = 0;
  // Whether the used stretch of a clip is nearly black.
  virtual bool too_dark(const std::string& path, double start, double seconds) = 0;
  // Whether a candidate is a real photo or footage of the named person.
  virtual bool shows_person(const Json& c, const std::string& person) = 0;
};

// Appends a footage problem record, its message cut to 200 characters.
void note_problem(PlanMatcher& m, const Json& c, const std::string& message);
void note_problem(PlanMatcher& m, const std::string& source, const std::string& asset, const std::string& message);

}  // namespace kestrio::durvex::build
