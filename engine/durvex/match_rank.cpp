// Ranking one beat's candidates: previews fetched 8 at a time and embedded 32 to a model call, a
// vector cache per matcher, the CLIP likeness to the beat and the fixed row of score rules.
#include <algorithm>
#include <cmath>
#include <future>

#include "base/pool.hpp"
#include "core/clip.hpp"
#include "durvex/match_search.hpp"
#include "durvex/match_util.hpp"

namespace kestrio::durvex::matcher {

namespace fs = std::filesystem;
using util::num_at;
using util::text_at;

namespace {

constexpr std::size_t EMBED_BATCH = 32;

float dot(const float* a, const float* b, std::size_t n) {
  float s = 0;
  for (std::size_t i = 0; i < n; ++i) s += a[i] * b[i];
  return s;
}

float dot(const Vector& a, const Vector& b) { return dot(a.data(), b.data(), std::min(a.size(), b.size())); }

// The web-page media bonus: the customer's chosen pages above research pages.
double pages_bonus(const Json& c) {
  if (text_at(c, "source") != "pages") return 0;
  return text_at(c, "origin") == "chosen" ? 0.06 : 0.03;
}

// The channel niche's weight of the candidate's source as a small score change.
double niche_adjust(const Json& c, const std::optional<std::map<std::string, double>>& weights) {
  constexpr double STEP = 0.04, CAP = 0.05;
  if (!weights || weights->empty() || util::set_at(c, "local_path")) return 0;
  const auto it = weights->find(text_at(c, "source"));
  const double w = it == weights->end() ? 1.0 : it->second;
  return std::clamp(STEP * (w - 1), -CAP, CAP);
}

}  // namespace

std::string vector_key(const Json& c) {
  return text_at(c, "source") + ":" + text_at(c, "asset_id") + ":" +
         (util::present(c, "clip_start") ? text_at(c, "clip_start") : std::string("-"));
}

Fetched Matcher::fetch_preview(Json c) {
  try {
    return Fetched{preview_path(c), nullptr};
  } catch (const std::exception&) {
    return Fetched{std::nullopt, std::current_exception()};
  }
}

std::vector<std::optional<Vector>> Matcher::vectors(const std::vector<Json>& cands) {
  std::vector<std::optional<Vector>> out(cands.size());
  struct Item {
    std::size_t index;
    std::string key;
  };
  std::vector<Item> work;
  {
    std::lock_guard hold(vec_lock_);
    for (std::size_t i = 0; i < cands.size(); ++i) {
      std::string key = vector_key(cands[i]);
      const auto hit = vec_cache_.find(key);
      if (hit != vec_cache_.end()) {
        out[i] = hit->second;
      } else if (!util::set_at(cands[i], "score")) {
        work.push_back(Item{i, std::move(key)});
      }
    }
  }

  std::vector<Fetched> fetched;
  fetched.reserve(work.size());
  if (!work.empty()) {
    base::ThreadPool pool("preview", 8);
    std::vector<std::future<Fetched>> jobs;
    for (const Item& it : work) jobs.push_back(pool.submit([this, &cands, &it] { return fetch_preview(cands[it.index]); }));
    for (auto& j : jobs) fetched.push_back(j.get());
  }

  struct Ready {
    const Item* item;
    std::string path;
  };
  std::vector<Ready> ready;
  for (std::size_t i = 0; i < work.size(); ++i) {
    if (fetched[i].error) {
      preview_failed(cands[work[i].index], fetched[i].error);
    } else if (fetched[i].path) {
      ready.push_back(Ready{&work[i], *fetched[i].path});
    }
  }

  const auto keep = [&](const Ready& r, Vector v) {
    {
      std::lock_guard hold(vec_lock_);
      vec_cache_[r.item->key] = v;
    }
    out[r.item->index] = std::move(v);
  };
  for (std::size_t b = 0; b < ready.size(); b += EMBED_BATCH) {
    if (cancelled()) return out;
    const std::size_t e = std::min(ready.size(), b + EMBED_BATCH);
    std::vector<fs::path> paths;
    for (std::size_t i = b; i < e; ++i) paths.emplace_back(ready[i].path);
    core::clip::Vectors got;
    bool batch_ok = true;
    try {
      got = core::clip::embed_image_files(paths);
    } catch (const std::exception&) {
      batch_ok = false;
    }
    if (batch_ok) {
      for (std::size_t i = b; i < e && i - b < got.rows(); ++i) {
        const float* row = got.row(i - b);
        keep(ready[i], Vector(row, row + core::clip::DIM));
      }
      continue;
    }
    for (std::size_t i = b; i < e; ++i) {
      try {
        const core::clip::Vectors one = core::clip::embed_image_files({paths[i - b]});
        if (one.rows() >= 1) keep(ready[i], Vector(one.row(0), one.row(0) + core::clip::DIM));
      } catch (const std::exception&) {
        preview_failed(cands[ready[i].item->index], std::current_exception());
      }
    }
  }
  return out;
}

bool Matcher::modern() const { return modern_era(text_at(look, "era")); }

std::vector<Json> Matcher::rank(const Vector& beat_vec, const std::vector<Json>& cands, const Entities* ents,
                                const std::optional<BeatQueries>& direction, const std::string& beat_text,
                                const std::string& subject) {
  const std::optional<BeatQueries> plan = direction ? detail::dir(*direction) : std::nullopt;
  const bool specific = plan && plan->shot == "specific";
  const std::vector<Json> listed = shortlist(cands, RANK_LIMIT, plan && !specific);

  std::shared_ptr<KnowledgeView> view;
  {
    std::lock_guard hold(kb_lock_);
    if (kb) {
      try {
        kb->load(listed);
        view = kb;
      } catch (const std::exception&) {
        kb = nullptr;  // ranked without the knowledgebase from now on
      }
    }
  }
  const std::vector<std::optional<Vector>> vecs = vectors(listed);

  std::vector<Vector> avoid;
  if (plan) {
    for (const std::string& phrase : plan->avoid) avoid.push_back(core::clip::embed_text_prompts(phrase));
  }
  const bool is_modern = modern();
  const taste::Taste& liked = video_taste();
  const bool writing = writing_video(liked);
  std::vector<std::string> shows_queries;
  if (plan) {
    shows_queries = plan->queries;
    shows_queries.push_back(plan->idea);
  } else {
    shows_queries = {beat_text};
  }

  std::vector<Json> kept;
  for (std::size_t i = 0; i < listed.size(); ++i) {
    const Json& c = listed[i];
    const std::optional<Vector>& v = vecs[i];
    double s;
    if (util::set_at(c, "score")) {
      s = num_at(c, "score") + 0.02;
    } else if (!v) {
      continue;
    } else {
      s = dot(*v, beat_vec);
    }
    if (ents && (!ents->numbered.empty() || !ents->names.empty())) s += title_adjust(text_at(c, "title"), *ents);
    s += pages_bonus(c);
    s += niche_adjust(c, niche_weights);
    if (text_at(c, "source") == "my_media" && channel_media.contains(text_at(c, "asset_id"))) s += CHANNEL_OWN_BONUS;
    s += shows_bonus(c, shows_queries);
    if (plan) {
      s += direction_adjust(c, *plan, is_modern);
      if (!avoid.empty() && v) {
        float worst = -2;
        for (const Vector& a : avoid) worst = std::max(worst, dot(a, *v));
        if (worst > dot(*v, beat_vec)) s -= AVOID_LOOK_PENALTY;
      }
    } else if (prefer_video && text_at(c, "kind") == "video") {
      s += VIDEO_BONUS;
    }
    const double w = num_at(c, "width"), h = num_at(c, "height");
    if (vertical && h > w && w > 0) s += VERTICAL_BONUS;
    if (view) {
      std::pair<double, std::string> verdict{0, ""};
      {
        std::lock_guard hold(kb_lock_);
        try {
          verdict = view->judge(c, beat_text, subject, specific);
        } catch (const std::exception&) {
          verdict = {0, ""};
        }
      }
      if (!verdict.second.empty()) {
        ++kb_excluded;
        continue;
      }
      s += verdict.first;
    }
    if (matcher::unwanted(liked, writing, c, beat_text)) continue;
    Json r = c;
    r["score"] = base::round_half_even(s, 4);
    kept.push_back(std::move(r));
  }
  std::stable_sort(kept.begin(), kept.end(),
                   [](const Json& a, const Json& b) { return a["score"].get<double>() > b["score"].get<double>(); });
  return kept;
}

}  // namespace kestrio::durvex::matcher
