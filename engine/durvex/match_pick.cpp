// The standard match: one pick per beat, in script order, with the variety rules against footage
// already on screen, footage the channel used lately and shots that look alike, and a seeded
// tie-break between near-equal options, so the same project chooses the same way every build.
#include <algorithm>
#include <deque>
#include <tuple>

#include "base/errors.hpp"
#include "base/random.hpp"
#include "base/regex.hpp"
#include "base/text.hpp"
#include "core/clip.hpp"
#include "durvex/match_search.hpp"
#include "durvex/match_util.hpp"

namespace kestrio::durvex::matcher {

using util::num_at;
using util::text_at;

namespace {

constexpr double KIND_PENALTY = 0.015;
constexpr std::size_t FEW_ALTERNATES = 8;

using SortKey = std::tuple<int, int, double>;

SortKey sort_key(const Json& c, const std::optional<BeatQueries>& d, bool modern) {
  return {util::set_at(c, "fence") ? 1 : 0, tier(c, d ? &*d : nullptr, modern), -num_at(c, "score")};
}

}  // namespace

std::vector<Pick> Matcher::match(const std::vector<Beat>& beats, const std::map<std::string, BeatQueries>& plans,
                                 const MatchOptions& options) {
  base::SeededRandom rng(options.seed);
  if (!core::clip::ready()) {
    throw base::RuntimeError("Footage matching needs the CLIP model. Download it in Settings > Models.");
  }
  std::vector<Pick> picks;
  std::map<std::string, long long> used;
  for (const std::string& k : options.used_before) ++used[k];
  std::deque<std::string> recent, recent_looks;
  bool only_library = !sources.empty();
  for (const Json& s : sources) only_library = only_library && text_at(s, "id") == "my_media";

  for (std::size_t i = 0; i < beats.size(); ++i) {
    if (cancelled()) return picks;
    const Beat& beat = beats[i];
    const std::string visual = beat.visual.value_or("");
    BeatQueries plan;
    if (const auto it = plans.find(beat.id); it != plans.end()) {
      plan = it->second;
    } else {
      plan.beat_id = beat.id;
      plan.queries = keyword_queries(beat.text, 3);
    }
    const std::optional<BeatQueries> d = detail::dir(plan);
    std::vector<std::string> named = {options.topic};
    if (!d || d->shot == "specific") named.push_back(beat.text);
    named.push_back(visual);
    named.insert(named.end(), plan.queries.begin(), plan.queries.end());
    const Entities ents = entities(named);
    const std::string look_text = d && d->shot != "specific" ? text_at(look, "look") : "";
    const Vector vec = beat_vector(beat, plan.queries, d ? d->idea : "", look_text);
    std::string subject;
    if (d) {
      if (!d->person.empty()) {
        subject = d->person;
      } else if (!d->model.empty()) {
        subject = d->model;
      } else if (d->shot == "specific" && !plan.queries.empty()) {
        subject = plan.queries.front();
      }
    }

    std::vector<Json> ranked = rank(vec, candidates(plan.queries), &ents, d, beat.text + " " + visual, subject);

    for (const Json& c : ranked) {
      if (util::set_at(c, "fence")) {
        fenced.push_back(Json{{"beat", beat.id},
                              {"title", base::cut_code_points(text_at(c, "title"), 80)},
                              {"why", text_at(c, "fence")}});
      }
    }
    if (plan.kind == "video" || plan.kind == "image") {
      for (Json& c : ranked) {
        if (text_at(c, "kind") != plan.kind) c["score"] = base::round_half_even(num_at(c, "score") - KIND_PENALTY, 4);
      }
    }
    const bool is_modern = modern();
    std::stable_sort(ranked.begin(), ranked.end(), [&](const Json& a, const Json& b) {
      return sort_key(a, d, is_modern) < sort_key(b, d, is_modern);
    });

    std::vector<Json> pool;
    for (const Json& c : ranked) {
      const std::string k = asset_key(c);
      if (std::find(recent.begin(), recent.end(), k) != recent.end()) continue;
      double s = num_at(c, "score") - REUSE_PENALTY * static_cast<double>(used[k]);
      const auto h = options.history.find(k);
      s -= std::min(CHANNEL_CAP, CHANNEL_PENALTY * static_cast<double>(h == options.history.end() ? 0 : h->second));
      const std::string lk = look_key(c);
      if (!lk.empty() && std::find(recent_looks.begin(), recent_looks.end(), lk) != recent_looks.end()) {
        s -= LOOK_REPEAT_PENALTY;
      }
      Json copy = c;
      copy["score"] = base::round_half_even(s, 4);
      pool.push_back(std::move(copy));
    }

    std::optional<Json> choice;
    if (!pool.empty()) {
      std::size_t top = 0;
      for (std::size_t j = 1; j < pool.size(); ++j) {
        if (sort_key(pool[j], d, is_modern) < sort_key(pool[top], d, is_modern)) top = j;
      }
      const SortKey tk = sort_key(pool[top], d, is_modern);
      const double top_score = num_at(pool[top], "score");
      std::vector<std::size_t> ties;
      for (std::size_t j = 0; j < pool.size(); ++j) {
        const SortKey k = sort_key(pool[j], d, is_modern);
        if (std::get<0>(k) == std::get<0>(tk) && std::get<1>(k) == std::get<1>(tk) &&
            num_at(pool[j], "score") >= top_score - TIE) {
          ties.push_back(j);
        }
      }
      choice = ties.size() >= 2 ? pool[ties[static_cast<std::size_t>(rng.randrange(static_cast<std::int64_t>(ties.size())))]]
                                : pool[top];
    } else if (!ranked.empty()) {
      choice = ranked.front();
    }

    const std::size_t keep = d || only_library ? static_cast<std::size_t>(ALTERNATES) : FEW_ALTERNATES;
    std::vector<Json> alternates;
    const std::string chosen_key = choice ? cand_key(*choice) : "";
    for (const Json& c : ranked) {
      if (alternates.size() >= keep) break;
      if (choice && cand_key(c) == chosen_key) continue;
      alternates.push_back(c);
    }

    Pick pick;
    pick.beat_id = beat.id;
    pick.text = beat.text;
    pick.candidate = choice ? *choice : Json(nullptr);
    pick.score = choice ? num_at(*choice, "score") : 0.0;
    pick.queries = plan.queries;
    pick.alternates = std::move(alternates);
    pick.direction = plan.direction();
    if (!choice) {
      pick.low_confidence = true;
      pick.note = "No footage found. Try your own media or an AI image.";
    } else if (pick.score < LOW_SCORE) {
      pick.low_confidence = true;
      pick.note = "Weak match. Review this shot.";
    }
    if (choice) {
      const std::string k = asset_key(*choice);
      ++used[k];
      recent.push_back(k);
      recent_looks.push_back(look_key(*choice));
      while (recent.size() > static_cast<std::size_t>(RECENT)) recent.pop_front();
      while (recent_looks.size() > static_cast<std::size_t>(RECENT)) recent_looks.pop_front();
    }
    picks.push_back(pick);
    if (options.on_beat) options.on_beat(i + 1, beats.size(), picks.back());
  }
  return picks;
}

std::string Matcher::learn_racing(const std::vector<Pick>& picks) {
  const auto approved = [](const Json& c) {
    if (!c.is_object() || c.empty()) return false;
    const std::string v = c.contains("check") ? text_at(c["check"], "verdict") : "";
    return v == "right" || v == "fits";
  };
  std::vector<std::pair<std::string, int>> shot_counts;
  const auto bump = [](std::vector<std::pair<std::string, int>>& counts, const std::string& k) {
    for (auto& [name, n] : counts) {
      if (name == k) {
        ++n;
        return;
      }
    }
    counts.emplace_back(k, 1);
  };
  std::vector<std::pair<int, int>> eras;
  for (const Pick& p : picks) {
    std::vector<const Json*> shots;
    if (p.candidate.is_object()) shots.push_back(&p.candidate);
    for (const Json& a : p.alternates) shots.push_back(&a);
    const std::set<std::string> named = named_racing(p.text);
    for (const Json* c : shots) {
      if (!approved(*c)) continue;
      const Json tags = c->contains("shot") && (*c)["shot"].is_object() ? (*c)["shot"] : Json::object();
      if (!tags.empty()) {
        std::string racing = text_at(tags, "racing");
        if (racing.empty()) racing = "none";
        if (!named.contains(racing)) bump(shot_counts, racing);
      }
      if (!tags.empty() && !timeless(tags)) {
        const std::string era = text_at(tags, "era");
        for (const EraBand& band : SHOT_ERAS) {
          if (band.label == era) eras.emplace_back(band.first, band.last);
        }
      }
    }
  }
  std::erase_if(shot_counts, [](const auto& kv) { return kv.first == "none" || kv.first == "street car"; });
  video_racing.clear();
  int total = 0;
  const std::pair<std::string, int>* top = nullptr;
  for (const auto& kv : shot_counts) {
    total += kv.second;
    if (!top || kv.second > top->second) top = &kv;
  }
  if (top && top->second >= 0.7 * total && top->second >= 5) video_racing = top->first;

  std::vector<std::pair<std::string, int>> line_counts;
  std::vector<std::string> texts;
  for (const Pick& p : picks) {
    texts.push_back(p.text);
    for (const std::string& k : named_racing(p.text)) bump(line_counts, k);
  }
  static const base::Regex racing_words(R"(\b(?:rac(?:e|es|ed|er|ers|ing)|drivers?|circuit|laps?|grand prix|f1)\b)",
                                        base::Regex::Flags{.case_insensitive = true});
  if (!racing_words.search(base::join(texts, " "))) {
    std::erase_if(line_counts, [](const auto& kv) { return kv.first == "formula 1"; });
  }
  if (!line_counts.empty()) {
    std::stable_sort(line_counts.begin(), line_counts.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    const int c1 = line_counts[0].second;
    const int c2 = line_counts.size() > 1 ? line_counts[1].second : 0;
    if (c1 >= 3 && c1 >= 2 * c2) video_racing = line_counts[0].first;
  }

  std::sort(eras.begin(), eras.end());
  video_era.reset();
  if (eras.size() >= 10) {
    const std::size_t n = eras.size();
    const int lo = eras[n / 10].first;
    const int hi = eras[8 * n / 10].second;
    if (hi < 2000) video_era = std::make_pair(lo, hi);
  }
  return video_racing;
}

std::string Matcher::fence_era(const BeatQueries& d) const {
  if (!d.era.empty()) return d.era;
  const std::string film = text_at(look, "era");
  return !film.empty() && !modern_era(film) ? film : "";
}

bool timeless(const Json& t) {
  const std::string racing = text_at(t, "racing"), people = text_at(t, "people");
  return (racing.empty() || racing == "none") && (people.empty() || people == "none");
}

bool modern_tag(const Json& t) {
  const std::string era = text_at(t, "era");
  return era == "2000s" || era == "2010s-now";
}

}  // namespace kestrio::durvex::matcher
