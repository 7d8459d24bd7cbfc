#pragma once
// A footage matcher for the shot planners over real local files: every candidate names its file in
// "local_path", as the customer's own media and fetched footage do. Fetching a clip gives the
// file from the candidate's clip_start (0 without one) to its probed end, as the real matcher
// does for a local file; a file that can't be probed fails the fetch.
#include "durvex/match_records.hpp"
#include "durvex/shot_context.hpp"
#include "durvex/shot_record.hpp"
#include "render/ffrun.hpp"
#include "support/media.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace kestrio::durvex::build::test {

class FakeMatcher : public CheckMatcher {
 public:
  int fetches = 0;
  std::map<std::string, double> lengths;  // probed once per file

  bool usable(const Json& c, const matcher::Pick&) override { return level_of(c.value("match", Json())) != "wrong"; }
  std::pair<std::string, std::string> fetch(const Json& c) override {
    ++fetches;
    return {asset_key(c), text_of(c, "local_path")};
  }
  Moment fetch_clip(const Json& c, double) override {
    ++fetches;
    const std::string path = text_of(c, "local_path");
    if (!lengths.count(path)) lengths[path] = render::ffrun::media_info(path).duration;
    const double length = lengths[path];
    const double start = num_of(c, "clip_start");
    if (length - start <= 0) throw base::RuntimeError("Nothing left to use after the start point");
    return {asset_key(c), path, start, length - start};
  }
  std::string cached_preview(const Json& c) override { return text_of(c, "cached_preview"); }
  // What this channel won't show: the options whose title holds one of these words.
  std::set<std::string> unwanted_words;
  std::string unwanted(const Json& c, const std::string&) override {
    for (const auto& w : unwanted_words)
      if (text_of(c, "title").find(w) != std::string::npos) return w;
    return "";
  }
  std::set<std::string> flags;  // the project's child flags
  std::set<std::string> child_flags() override { return flags; }
  void flag_child(const Json& c) override { flags.insert(cand_key(c)); }

  // The picture checks: a still's grade by its asset id ("unverified" without one), and the grade
  // of a clip's frames from `frames_say` (exact without one). Every check is kept for the tests.
  std::map<std::string, Json> grades;
  std::function<Json(const std::vector<std::string>& frames, const std::string& against)> frames_say;
  std::vector<std::string> verified;
  std::vector<std::vector<std::string>> frame_checks;
  void verify(const std::string&, const std::string&, const std::vector<Json*>& cands, const llm::LLM*) override {
    for (Json* c : cands) {
      verified.push_back(text_of(*c, "asset_id"));
      const auto it = grades.find(text_of(*c, "asset_id"));
      (*c)["match"] = it != grades.end() ? it->second : Json{{"level", "unverified"}, {"reason", "No preview to check"}};
    }
  }
  Json verify_frames(const std::vector<std::string>& frames, const std::string& against, const std::string&,
                     const llm::LLM*) override {
    frame_checks.push_back(frames);
    return frames_say ? frames_say(frames, against) : Json{{"level", "exact"}, {"reason", "The frames show it"}};
  }

  // The sources searched, what each search gives, and the searches asked, in order.
  std::vector<Json> source_list = {Json{{"id", "pexels"}}};
  std::map<std::string, std::vector<Json>> found;  // query -> results
  std::set<std::string> failing;                    // queries whose search throws
  std::vector<std::pair<std::vector<std::string>, long long>> searches;
  std::string racing;
  std::vector<Json> source_entries() const override { return source_list; }
  std::vector<Json> candidates(const std::vector<std::string>& queries, long long per_query) override {
    searches.emplace_back(queries, per_query);
    std::vector<Json> out;
    for (const auto& q : queries) {
      if (failing.count(q)) throw base::RuntimeError("The footage source is down.");
      const auto it = found.find(q);
      if (it != found.end()) out.insert(out.end(), it->second.begin(), it->second.end());
    }
    return out;
  }
  std::string racing_kind() const override { return racing; }
};

// A candidate dict of `kind` for the file at `path`.
// Footage generated once for a test suite and removed at its end, by file name.
class GeneratedFootage : public ::testing::Test {
 protected:
  static inline testing::TempDir* dir_ = nullptr;
  static inline std::map<std::string, std::string> files_;

  static void start(const std::string& prefix) {
    dir_ = new testing::TempDir(prefix);
    files_.clear();
  }
  static void make(const std::string& name, const std::vector<std::string>& args) {
    const auto path = (*dir_ / name).string();
    testing::make_media(path, args);
    files_[name] = path;
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
};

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
