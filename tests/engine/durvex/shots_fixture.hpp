#pragma once
// A footage matcher for the shot planners over real local files: every candidate names its file in
// "local_path", as the customer's own media and fetched footage do. Fetching a clip gives the
// file from the candidate's clip_start (0 without one) to its probed end, as the real matcher
// does for a local file; a file that can't be probed fails the fetch.
#include "durvex/match_records.hpp"
#include "durvex/shot_record.hpp"
#include "render/ffrun.hpp"

#include <map>
#include <string>
#include <utility>

namespace kestrio::durvex::build::test {

class FakeMatcher : public PlanMatcher {
 public:
  int fetches = 0;

  bool usable(const Json& c, const matcher::Pick&) override { return level_of(c.value("match", Json())) != "wrong"; }
  std::pair<std::string, std::string> fetch(const Json& c) override {
    ++fetches;
    return {asset_key(c), text_of(c, "local_path")};
  }
  Moment fetch_clip(const Json& c, double) override {
    ++fetches;
    const std::string path = text_of(c, "local_path");
    const double length = render::ffrun::media_info(path).duration;
    const double start = num_of(c, "clip_start");
    if (length - start <= 0) throw base::RuntimeError("Nothing left to use after the start point");
    return {asset_key(c), path, start, length - start};
  }
  bool too_dark(const std::string&, double, double) override { return false; }
  bool shows_person(const Json& c, const std::string& person) override {
    const std::string level = level_of(c.value("match", Json()));
    return level == "exact" || level == "user" || text_of(c, "title").find(person) != std::string::npos;
  }
};

// A candidate dict of `kind` for the file at `path`.
inline Json cand(const std::string& id, const std::string& kind, const std::string& path, const std::string& source = "pexels") {
  return Json{{"source", source}, {"asset_id", id}, {"kind", kind}, {"local_path", path}, {"title", ""}};
}

inline matcher::Pick pick_of(std::vector<Json> options) {
  matcher::Pick p;
  if (!options.empty()) {
    p.candidate = options.front();
    p.alternates.assign(options.begin() + 1, options.end());
  }
  return p;
}

inline double total(const std::vector<Shot>& shots) {
  double sum = 0;
  for (const auto& s : shots) sum += s.duration;
  return sum;
}

}  // namespace kestrio::durvex::build::test
