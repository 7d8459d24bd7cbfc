#pragma once
// The planned pieces of a long-form video's picture track. A beat's footage options become a short
// list of Shots that cover its seconds: a clip, a still, a plain colour filler or a drawn graphic,
// with its length on screen and where it starts in its file. Later passes change, split, join and
// add shots in place; the timeline turns each shot into one video-track item.
//
// This header also holds the footage keys the reuse rules count by, and the interface through
// which the planners reach the build's footage matcher.
#include "base/json_text.hpp"
#include "durvex/match_keys.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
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
// The source of a clip drawn from a web page the script quotes, leading its line.
inline constexpr const char* PAGE_SOURCE = "source_page";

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

// The matcher's footage keys, which the reuse rules count by.
using matcher::asset_key;
using matcher::cand_key;
using matcher::variety_key;

// ---- Reading candidate dicts ----

// The text of entry `key` of a dict ("" when missing or null; numbers in their number text).
std::string text_of(const Json& c, const std::string& key);
// The number under `key`, `d` when missing, null or not a number.
double num_of(const Json& c, const std::string& key, double d = 0.0);
// The verdict level of a candidate or verdict dict's "match" ("" when none).
std::string level_of(const Json& verdict);
// The verdict reason ("" when none).
std::string reason_of(const Json& verdict);

// A file's size and modification time, for cache keys that must miss when a file is replaced under
// the same name; (-1, -1) when it can't be read.
std::pair<long long, long long> file_stamp(const std::string& path);

// ---- The matcher, as the planners see it ----

// What the planners use of the build's footage matcher. The build hands one per video; tests hand
// a fake over real files.
class PlanMatcher {
 public:
  virtual ~PlanMatcher() = default;

  // Footage problems of the build: {"source", "asset", "message"}.
  std::vector<Json> errors;
  // My Media ids loaded for the channel, and the channel's clip length for them (0: no limit).
  std::set<std::string> loaded_media;
  double clip_cap = 0.0;
  // The folders a preview given as a local path may be read from: the matcher's preview folder and
  // My Media. A candidate from outside can't make the engine read any other file.
  std::vector<std::filesystem::path> preview_roots;

  // Whether footage may play under this beat in a normal build.
  virtual bool usable(const Json& c, const matcher::Pick& pick) = 0;
  // A still fetched into the project: (ledger key, local path). Throws when it can't be had.
  virtual std::pair<std::string, std::string> fetch(const Json& c) = 0;
  // The video moment for a candidate and the seconds needed. Throws when nothing can play.
  virtual Moment fetch_clip(const Json& c, double need) = 0;
  // The preview of a candidate already on disk (never a download), or "" when there is none.
  virtual std::string cached_preview(const Json& c) = 0;
  // The kind of thing option `c` shows that this channel doesn't want under `line`; "" when it may
  // play.
  virtual std::string unwanted(const Json& c, const std::string& line) = 0;
  // The footage keys this project's checks once said show a child, and recording one more.
  virtual std::set<std::string> child_flags() = 0;
  virtual void flag_child(const Json& c) = 0;
  // The footage sources searched, in the customer's order, each with its "id" ("my_media" for the
  // customer's own library).
  virtual std::vector<Json> source_entries() const = 0;
  // A fresh search of every source: up to `per_query` results for each query. May throw.
  virtual std::vector<Json> candidates(const std::vector<std::string>& queries, long long per_query = 8) = 0;
  // The one kind of racing the whole video is about, "" when none.
  virtual std::string racing_kind() const = 0;
};

// Appends a footage problem record, its message cut to 200 characters.
void note_problem(PlanMatcher& m, const Json& c, const std::string& message);
void note_problem(PlanMatcher& m, const std::string& source, const std::string& asset, const std::string& message);

}  // namespace kestrio::durvex::build
