#pragma once
// The footage matcher of one build (or one editor or picker action): it holds the project, the
// enabled stock-footage sources in priority order, the search cache and pacing, the preview
// folder and each source's health for this build. For every beat it searches the sources (slow
// ones on the side), gives every candidate a local preview, ranks the candidates by the CLIP
// likeness of their previews to the beat plus small fixed score rules, and the standard match
// chooses one pick per beat with a seeded tie-break.
//
// Threads: one build uses a matcher at a time, but a gathering searches on 4 workers, slow sources
// are asked on a side pool of 12 "search" threads, and previews are fetched on 8 workers. `lock`
// guards the per-source state, `errors`, the preview failure counts and the side-search counts; it
// is never held while a provider, the cache, the pacing gate or the log is called.
#include <atomic>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/cancel.hpp"
#include "base/json_text.hpp"
#include "core/project.hpp"
#include "durvex/match_records.hpp"
#include "durvex/channel_taste.hpp"
#include "durvex/match_cache.hpp"
#include "durvex/match_keys.hpp"
#include "durvex/match_queries.hpp"
#include "durvex/match_score.hpp"
#include "durvex/match_settings.hpp"
#include "durvex/match_verdicts.hpp"
#include "durvex/script.hpp"
#include "durvex/shot_record.hpp"

namespace kestrio::base {
class ThreadPool;
}
namespace kestrio::durvex::llm {
class LLM;
}

namespace kestrio::durvex::matcher {

using script::Beat;

// A CLIP vector: DIM floats of unit length.
using Vector = std::vector<float>;

// The footage knowledgebase's view of one build's candidates, attached by the build when the
// knowledgebase takes part. Calls may come from several threads; the ranking serialises them.
class KnowledgeView {
 public:
  virtual ~KnowledgeView() = default;
  // Reads what the view doesn't hold yet about these candidates; throws on a database error.
  virtual void load(const std::vector<Json>& cands) = 0;
  // (score change, reason to leave the candidate out or "").
  virtual std::pair<double, std::string> judge(const Json& c, const std::string& line, const std::string& subject,
                                               bool specific) = 0;
  // The shot's record: {"tags": [{"kind", "tag"}...], ...}; may throw.
  virtual Json info(const Json& c) = 0;
  // What the shot check tells the model of the niche: its fence as a prompt block, and the owner's
  // approved rules for the niche and a shot type as prompt lines ("" when there are none). A view
  // that keeps no fence or rules has none to tell.
  virtual std::string fence_text(const std::string& niche) {
    (void)niche;
    return "";
  }
  virtual std::string lessons_text(const std::string& niche, const std::string& shot) {
    (void)niche;
    (void)shot;
    return "";
  }
  // The niche's never-terms this video has not opened (the things a shot may not show unless the
  // line names them).
  virtual std::vector<std::string> never() const { return {}; }
};

// The outcome of one preview fetch of the vector step: the picture, or the error that kept it away.
struct Fetched {
  std::optional<std::string> path;
  std::exception_ptr error;
};

class Matcher : public build::PlanMatcher {
 public:
  // `sources`: stack entries {"id", "enabled"?, "config"?}; switched-off ones are left out. Makes
  // the project's cache/previews folder (a failure to make it passes).
  Matcher(core::project::Project project, const Json& sources, base::LogFn log = {},
          const base::CancelToken* cancel = nullptr);
  ~Matcher();
  Matcher(const Matcher&) = delete;
  Matcher& operator=(const Matcher&) = delete;

  // ---- state (public: the build sets the first group, tests read the rest) ----
  core::project::Project project;
  base::LogFn log;
  const base::CancelToken* cancel = nullptr;
  std::vector<Json> sources;
  std::optional<Accuracy> accuracy;
  std::shared_ptr<SearchCache> cache;  // shared by every matcher of the project in this process
  RateLimiter limits;
  std::filesystem::path preview_dir;

  bool prefer_video = true;
  bool vertical = false;
  // The signature of the video's web-page media, "" when it has none; part of every picks mode, so
  // a change of the page media makes every beat's saved pick stale.
  std::string pages_sig;
  Json look = Json::object();
  std::vector<Json> fenced;
  std::shared_ptr<KnowledgeView> kb;
  std::string kb_niche;
  std::atomic<long long> kb_excluded{0};
  std::optional<std::map<std::string, double>> niche_weights;
  std::set<std::string> channel_media;
  std::set<std::string> other_media;  // library ids a video on this channel may never use
  std::map<std::string, std::string> story;
  // The channel's taste for this video: set by the build, or read for the matcher's project the
  // first time it is needed (video_taste). Ranking leaves out unwanted footage and the story text
  // carries the channel's never-rule.
  mutable std::optional<taste::Taste> taste;
  const taste::Taste& video_taste() const;
  std::string video_racing;
  std::optional<std::pair<int, int>> video_era;

  // `errors` (inherited) holds the problems of this build: {"source", "query", "message"} for
  // searches, {"source", "message"} for previews, {"source", "asset", "message"} for footage the
  // planners couldn't fetch. Read it once the work is done (or under `lock`).
  std::map<std::string, int> source_fail;
  std::map<std::string, int> source_down;
  std::set<std::string> skipped;
  std::map<std::string, double> rest;  // monotonic seconds until which the source rests
  std::map<std::string, int> rests;
  std::map<std::string, int> preview_fail;
  std::map<std::string, int> asked;  // side searches of each source in flight
  mutable std::mutex lock;

  // ---- story and source order ----

  // The story text of every line: the video's story, what the line means here, and what is said
  // around it, with the closing instruction; two beats of one text share the first one's.
  void set_story(const std::vector<Beat>& beats, const std::map<std::string, BeatQueries>* plans);
  // A line break and the line's story text, or "".
  std::string in_story(const std::string& line) const;
  // Stores the setting and puts the sources in the Accuracy Mode order (or keeps only "my_media").
  void set_accuracy(const Accuracy& acc);

  // ---- searching ----

  bool cancelled() const;
  // One source's licence-clear results for one query (cached, paced, health kept). A source's
  // failure gives an empty list and a log line; a cancel while pacing, and cache errors, pass.
  std::vector<Json> search(const Json& src, const std::string& query, long long limit);
  void maybe_skip(const std::string& source, const std::exception_ptr& err, bool slow = false);
  void source_error(const std::string& source, const std::string& query, const std::string& message);
  // Starts search() on the side pool; nothing when the source already has SIDE_JOBS in flight.
  std::optional<std::shared_future<std::vector<Json>>> ask_slow(const Json& src, const std::string& query,
                                                                long long limit);
  // Every source's results for the queries, without repeats and the library items of
  // `other_media`, sources searched in parallel and slow ones waited for at most LATE seconds.
  std::vector<Json> candidates(const std::vector<std::string>& queries, long long per_query = 8) override;
  // At most `limit` searched candidates taken in turns from the sources (scored ones always kept).
  static std::vector<Json> shortlist(const std::vector<Json>& cands, long long limit = RANK_LIMIT, bool broll = false);
  // The learned options first, then the searched candidates without library clips that start
  // inside a learned option's shot of the same file.
  static std::vector<Json> merge_learned(const std::vector<Json>& cands, const std::vector<Json>& learned);

  // ---- previews ----

  // The candidate's preview picture, downloaded once into the preview folder; none when it has
  // none. A failed download passes.
  std::optional<std::string> preview_path(Json& c);
  // The preview that already exists, or ""; never downloads or runs FFmpeg.
  std::string cached_preview(const Json& c) override;
  // A picture of the moment the build would cut from a long remote video; sets "clip_start".
  std::optional<std::string> moment_preview(Json& c);
  std::optional<std::string> own_moment(const Json& c, bool make = true) const;
  std::optional<std::string> video_preview(const std::string& url);
  void preview_failed(const Json& c, const std::exception_ptr& e);
  // The candidate as its source resolves it for fetching.
  Json resolve(const Json& c);

  // ---- ranking ----

  std::vector<std::optional<Vector>> vectors(const std::vector<Json>& cands);
  bool modern() const;
  std::vector<Json> rank(const Vector& beat_vec, const std::vector<Json>& cands, const Entities* ents = nullptr,
                         const std::optional<BeatQueries>& direction = std::nullopt, const std::string& beat_text = "",
                         const std::string& subject = "");

  // ---- the standard match and single judgements ----

  struct MatchOptions {
    std::string topic = "";
    std::function<void(std::size_t done, std::size_t total, const Pick& pick)> on_beat = {};
    std::vector<std::string> used_before = {};  // asset keys already on screen elsewhere in the video
    std::map<std::string, long long> history = {};  // asset key -> uses in the channel's recent videos
    long long seed = 0;
  };
  std::vector<Pick> match(const std::vector<Beat>& beats, const std::map<std::string, BeatQueries>& plans,
                          const MatchOptions& options);
  std::string learn_racing(const std::vector<Pick>& picks);
  // Why a tagged shot of the customer's own video can't play under this beat, "" when it can.
  std::string shot_reason(const Json& c, const std::optional<BeatQueries>& d, const std::string& line) const;
  std::string fence_era(const BeatQueries& d) const;

  // ---- what the shot planners use ----

  // Whether the shot may play under the pick's beat in a normal build: never one a check called
  // wrong, one the fence puts in another era, place or model (unless it is a local file), a stock
  // person standing in for the named person, or under b-roll a graphic no check has looked at.
  bool usable(const Json& c, const Pick& pick) override;
  // The disliked thing the candidate shows under `line` ("a writing prop" for a stock pen or
  // typewriter under a line that isn't about writing); "" when it may play.
  std::string unwanted(const Json& c, const std::string& line) override;
  // The footage keys checks in this project once said show a child (cache/no_children.json), and
  // recording one more under `lock`; a store that can't be read or written counts as none.
  std::set<std::string> child_flags() override;
  void flag_child(const Json& c) override;
  std::vector<Json> source_entries() const override { return sources; }
  std::string racing_kind() const override {
    const std::lock_guard<std::mutex> hold(lock);
    return video_racing;
  }

  // A still in the project's media/footage folder, logged in the ledger: (ledger key, path). A
  // candidate with a local file is logged as it is.
  std::pair<std::string, std::string> fetch(const Json& c) override;
  // A video moment: a local file is used in place from its start (past any leading black) to the
  // end of the moment or of its original shot; a remote video is cut by FFmpeg reading only the
  // stretch used, at least CLIP_SECONDS long where the video allows, and reused by name.
  build::Moment fetch_clip(const Json& c, double need) override;

  // ---- the shot check ----

  // The vision model looks at each beat's top options (per_beat, more under b-roll, plus the
  // customer's own and web-page media) next to its line, 4 beats at a time; every verdict is
  // stored on its candidate as "check" and read again by the after-check rules, and shots called
  // wrong drop to the back. Returns how many beats changed their lead shot. `on_beat(done, total)`
  // is called on this thread as each beat's result is taken.
  int check(const std::vector<Beat>& beats, std::vector<Pick>& picks, const llm::LLM& llm,
            const std::string& topic = "", int per_beat = 4,
            const std::function<void(std::size_t done, std::size_t total)>& on_beat = {});
  // The prompts the shot check asks with: an undirected beat's, a directed beat's, the facts the
  // direction pins down, the knowledgebase's fence and rules, and the request for on-screen tags.
  std::string plain_prompt(const Beat& b, const std::string& topic, const std::string& lines) const;
  std::string check_prompt(const Beat& b, const BeatQueries& d, const std::string& topic,
                           const std::string& lines) const;
  std::string facts_prompt(const BeatQueries& d) const;
  std::string kb_rules(const std::string& shot = "") const;
  std::string tags_ask() const;
  // The after-check rules, run on a candidate the shot check has just judged: the children rule and
  // the niche fence over what the check saw (`beat_text`: the line and its requested shot), then
  // the stock stand-in for a named person. Each may turn the verdict "wrong" with its reason.
  void fence_check(Json& c, const std::string& beat_text) const;
  void facts_check(Json& c, const std::optional<BeatQueries>& d) const;

 private:
  std::unique_ptr<base::ThreadPool> side_;
  std::mutex vec_lock_;
  mutable std::once_flag taste_once_;
  std::map<std::string, Vector> vec_cache_;
  std::mutex kb_lock_;

  Fetched fetch_preview(Json c);
  std::vector<Json*> check_choice(std::vector<Json*>& options, const std::optional<BeatQueries>& d, bool modern,
                                  int per_beat) const;
  // One beat of the shot check; true when its lead changed.
  bool check_beat(const Beat& b, Pick& p, const llm::LLM& llm, const std::string& topic, int per_beat, bool modern);
  // The provider's run of one search, its health counted and its licensed results cached.
  std::vector<Json> run_search(const Json& src, const std::string& query, long long limit);
};

// The key of a candidate's vector: source, asset id and clip start (a fixed text when none).
std::string vector_key(const Json& c);
// The customer's library holds shot tags for the item; remembered per item for the process (a
// library that can't tell answers false, remembered too).
bool has_tags(const std::string& media_id);
// The shot tags show no racing and nobody.
bool timeless(const Json& t);
// The shot tags' era is "2000s" or "2010s-now".
bool modern_tag(const Json& t);

// The shot check's numbered list of the candidates whose pictures are sent, in picture order:
// "Image N: <title or (untitled)> [<source>, <kind>]", one a line.
std::string candidate_list(const std::vector<Json>& shown);
// The first never-term `text` names (whole words, singular or plural, either half of a term such
// as "dogs or cats"), unless `beat_text` names one of the never-terms `text` names; "" for none.
std::string outside_fence(const std::string& text, const std::string& beat_text, const std::vector<std::string>& never);

// The file probes as a picture or video with a width; a still must also decode whole, a clip must
// last at least `min_seconds`.
bool playable(const std::string& path, bool still = false, double min_seconds = 0.2);
// The picture decodes completely: data that ends before the picture does counts as a failure.
// Names ending ".gif" or ".svg" pass without decoding; a failure other than decoding passes.
bool whole_picture(const std::string& path);
// Where a local clip's own picture starts after leading black, searched in its first
// LEAD_BLACK_MAX seconds and remembered per path for the process (0 when FFmpeg can't tell).
double lead_black(const std::string& path);

// ---- the customer's own media ----
// A library that can't be opened or read knows nothing here: none, 0, false or an empty list.

// (start, end) of the original shot of the customer's own video that second `at` is in (a time
// up to 0.05 s before a shot's start counts as in it); none when the library can't tell or the
// candidate isn't such a video.
std::optional<std::pair<double, double>> own_shot_bounds(const Json& c, double at);
// Where the original shot that `start` lies in ends, at most SHOT_RUN on; 0 when unknown.
double own_shot_end(const Json& c, double start);
// The customer's video plays on cleanly from `start` for `need` seconds: within its length, and
// every original shot of the stretch tagged (shots under 1.5 s may be untagged) and none showing
// text, a watermark or a graphic from an old edit, or a blank frame.
bool own_clean_run(const Json& c, double start, double need);
// The items the customer tagged as showing the subject, as candidates, newest first.
std::vector<Json> tagged_media(const std::string& name);
// The footage keys the customer said do not show the subject.
std::set<std::string> rejected_for(const std::string& name);
// The customer's photos of the subject: the tagged items first, then the ready photos named for
// it that are neither a tagged item, nor the file a tagged copy came from, nor rejected.
std::vector<Json> own_photos(const std::string& name);

}  // namespace kestrio::durvex::matcher
