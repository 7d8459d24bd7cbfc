#include "durvex/shots_fill.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <set>

#include "base/errors.hpp"
#include "base/text.hpp"
#include "core/shot_tags.hpp"
#include "durvex/build_settings.hpp"
#include "durvex/match_score.hpp"
#include "providers/stock_footage/my_media.hpp"

namespace kestrio::durvex::build {

namespace {

using Position = std::pair<std::size_t, std::size_t>;
using Stretches = std::vector<std::pair<double, double>>;

constexpr double SLIVER_HOLE = 0.05;   // a hole this short is closed at once; shorter shots are passed over
constexpr double PLAY_ON_STEP = 0.5;   // a play-on shortens by this until its stretch is unseen
constexpr double WHOLE = 1000000000.0; // a photo on screen blocks every second of its file
constexpr double VIDEO_FLOOR = -100000000.0;  // below this a stretch is a photo's
constexpr double BEFORE_CUT = 0.05;    // a fill may start this much before an original shot
constexpr double AFTER_CUT = 0.3;      // and end this much after it
constexpr double TAGGED_SHOT = 1.5;    // an original shot this long must carry tags to play on through

bool has_cand(const Shot& x) { return x.cand.is_object() && !x.cand.empty(); }

std::string verdict_of(const Json& c) {
  if (!c.is_object()) return "";
  const auto it = c.find("check");
  return it != c.end() && it->is_object() ? text_of(*it, "verdict") : "";
}

bool approved(const Json& c) {
  const std::string v = verdict_of(c);
  return v == "right" || v == "fits";
}

// Footage on screen: a clip or photo that is not a quoted web page's capture or a drawn name card.
bool ok(const Shot& x) {
  if (x.kind != "video" && x.kind != "image") return false;
  if (text_of(x.cand, "source") == "source_page") return false;
  return !(x.cand.is_object() && x.cand.contains("name_card") && base::truthy(x.cand["name_card"]));
}

std::string fk(const Shot& x) { return has_cand(x) ? asset_key(x.cand) : x.asset; }

Shot footage(const Json& cand, const std::string& asset, const std::string& kind, double duration, double source_in,
             int width, int height, double avail) {
  Shot s(cand, asset, kind, duration);
  s.source_in = source_in;
  s.width = width;
  s.height = height;
  s.avail = avail;
  return s;
}

// The working tables of one run of the pass and the rules that read them as they stand.
class Holes {
 public:
  Holes(std::vector<std::vector<Shot>>& lines, Uses* uses, const std::vector<std::vector<Json>>* pool)
      : lines_(lines), uses_(uses), pool_(pool) {
    for (std::size_t i = 0; i < lines.size(); ++i)
      for (std::size_t j = 0; j < lines[i].size(); ++j) flat.emplace_back(i, j);
    double clock = 0;
    for (const Position& p : flat) {
      at.push_back(clock);
      clock += shot(p).duration;
    }
    t = clock;
    for (const Position& p : flat) {
      const Shot& x = shot(p);
      if (ok(x)) show(x);
    }
  }

  std::vector<Position> flat;
  std::vector<double> at;  // by index into flat
  double t = 0;
  std::map<std::string, Stretches> spans;

  Shot& shot(const Position& p) { return lines_[p.first][p.second]; }
  Shot& shot(std::size_t k) { return shot(flat[k]); }

  // The stretch of a shot that goes (or is) on screen.
  void show(const Shot& x) {
    if (x.kind == "image")
      spans[fk(x)].emplace_back(-WHOLE, WHOLE);
    else
      spans[fk(x)].emplace_back(x.source_in, x.source_in + x.duration);
  }

  // Footage `f` is on screen less than FLIP_GAP from the stretch t0..t1 of the video.
  bool near(const std::string& f, double t0, double t1) {
    for (std::size_t q = 0; q < flat.size(); ++q) {
      const Shot& x = shot(q);
      if (ok(x) && fk(x) == f && at[q] < t1 + FLIP_GAP && at[q] + x.duration > t0 - FLIP_GAP) return true;
    }
    return false;
  }

  bool clashes(const std::pair<double, double>& span, double s0, double need, double pad) const {
    return span.first - pad < s0 + need && s0 < span.second + pad;
  }

  // No stretch of `f` on screen comes within `pad` of the `need` seconds from `s0`.
  bool free(const std::string& f, double s0, double need, double pad = SAME_PAD) const {
    const auto it = spans.find(f);
    if (it == spans.end()) return true;
    return std::none_of(it->second.begin(), it->second.end(),
                        [&](const auto& span) { return clashes(span, s0, need, pad); });
  }

  // The latest end among the stretches of `f` that clash with `need` seconds from `s0`.
  double clash_end(const std::string& f, double s0, double need) const {
    double end = s0;
    bool any = false;
    if (const auto it = spans.find(f); it != spans.end()) {
      for (const auto& span : it->second) {
        if (!clashes(span, s0, need, SAME_PAD)) continue;
        end = any ? std::max(end, span.second) : span.second;
        any = true;
      }
    }
    return end;
  }

  // Seconds the footage just before index k has been playing without a cut.
  double run_before(std::size_t k) {
    std::vector<const Shot*> kept;
    for (std::size_t q = 0; q < k; ++q)
      if (shot(q).duration > SLIVER_HOLE) kept.push_back(&shot(q));
    double total = 0;
    for (std::size_t n = kept.size(); n-- > 0;) {
      const Shot& x = *kept[n];
      if (x.kind != "video") break;
      total += x.duration;
      if (n == 0) break;
      const Shot& y = *kept[n - 1];
      if (y.asset != x.asset || std::abs(y.source_in + y.duration - x.source_in) > SLIVER_HOLE) break;
    }
    return total;
  }

  // The options of the lines within POOL_LINES of line i, nearest line first, each line in its order.
  std::vector<Json> near_opts(std::size_t i) const {
    std::vector<std::pair<std::size_t, const Json*>> found;
    if (pool_) {
      for (std::size_t li = 0; li < pool_->size(); ++li) {
        const std::size_t distance = li > i ? li - i : i - li;
        if (distance > static_cast<std::size_t>(POOL_LINES)) continue;
        for (const Json& c : (*pool_)[li])
          if (c.is_object() && !c.empty()) found.emplace_back(distance, &c);
      }
    }
    std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<Json> out;
    for (const auto& [distance, c] : found) out.push_back(*c);
    return out;
  }

  int plays(const Json& c) const { return uses_ && uses_->size() > 0 ? uses_->get(variety_key(c), 0) : 0; }

  std::pair<int, double> donor_key(const Shot& x) const {
    double seconds = 0;
    if (const auto it = spans.find(fk(x)); it != spans.end())
      for (const auto& [a, b] : it->second)
        if (a > VIDEO_FLOOR) seconds += b - a;
    return {plays(x.cand), seconds};
  }

  int forced_key(const Shot& x) const { return uses_->get(has_cand(x) ? variety_key(x.cand) : x.asset, 0); }

 private:
  std::vector<std::vector<Shot>>& lines_;
  Uses* uses_;
  const std::vector<std::vector<Json>>* pool_;
};

// A fill from the customer's own video stays inside the original shot its tag describes.
bool one_shot(const Json& c, double tagged_at, double at, double dur) {
  const auto bounds = own_shot_bounds(c, tagged_at);
  if (!bounds) return true;
  return bounds->first - BEFORE_CUT <= at && at + dur <= bounds->second + AFTER_CUT;
}

}  // namespace

int fill_gaps(std::vector<std::vector<Shot>>& shots_per_beat, Uses* uses, const std::vector<std::vector<Json>>* pool,
              const FillFetch& fetch, const FillMore& more, const FillFits& fits_given, const FillCard& card) {
  const FillFits fits = fits_given ? fits_given : FillFits([](std::size_t, const Json&) { return true; });
  int filled = 0;
  std::map<std::string, int> stats{{"on", 0}, {"fresh", 0}, {"copied", 0}, {"cards", 0}};
  Holes h(shots_per_beat, uses, pool);
  const bool borrow = fetch && ((pool && !pool->empty()) || more);

  for (std::size_t k = 0; k < h.flat.size(); ++k) {
    const Position p = h.flat[k];
    if (h.shot(p).kind != "color") continue;
    Shot& s = h.shot(p);
    const std::size_t i = p.first;
    double t0 = h.at[k];

    Shot* prev = nullptr;
    for (std::size_t q = k; q-- > 0;) {
      if (h.shot(q).duration > SLIVER_HOLE) {
        prev = &h.shot(q);
        break;
      }
    }
    Shot* nxt = k + 1 < h.flat.size() ? &h.shot(k + 1) : nullptr;
    const auto moving_footage = [](const Shot* x) { return x && ok(*x) && x->kind == "video" && has_cand(*x); };

    // The shot before plays on into the hole.
    if (moving_footage(prev) && !prev->static_) {
      double e = std::max(0.0, std::min({s.duration, prev->avail - prev->duration, PLAY_ON_MAX - h.run_before(k)}));
      const std::string f = fk(*prev);
      while (e > SLIVER_HOLE && !h.free(f, prev->source_in + prev->duration, e, 0)) e -= PLAY_ON_STEP;
      if (e > SLIVER_HOLE) {
        h.spans[f].emplace_back(prev->source_in + prev->duration, prev->source_in + prev->duration + e);
        prev->duration += e;
        prev->avail = std::max(prev->avail, prev->duration);
        s.duration -= e;
        h.at[k] += e;
      }
    }
    // The customer's own next shot starts earlier, never past a cut of the original video.
    if (s.duration > SLIVER_HOLE && moving_footage(nxt) && !nxt->static_) {
      if (const auto bounds = own_shot_bounds(nxt->cand, nxt->source_in)) {
        double e = std::max(0.0, std::min(s.duration, nxt->source_in - bounds->first));
        const std::string f = fk(*nxt);
        while (e > SLIVER_HOLE && !h.free(f, nxt->source_in - e, e, 0)) e -= PLAY_ON_STEP;
        if (e > SLIVER_HOLE) {
          h.spans[f].emplace_back(nxt->source_in - e, nxt->source_in);
          nxt->source_in -= e;
          nxt->duration += e;
          nxt->avail += e;
          s.duration -= e;
          h.at[k + 1] -= e;
        }
      }
    }
    t0 = h.at[k];
    const double t1 = t0 + s.duration;
    const double need = s.duration;

    if (need <= SLIVER_HOLE) {
      Shot* taker = prev && prev->kind == "video" ? prev : nxt;
      if (taker) taker->duration += need;
      s.duration = 0;
      ++stats["on"];
      ++filled;
      continue;
    }

    std::optional<Shot> made;

    // Unseen footage of the nearby lines' options, then of the further candidates.
    if (borrow) {
      std::vector<Json> options = h.near_opts(i);
      if (more) {
        std::vector<Json> extra = more(i);
        options.insert(options.end(), extra.begin(), extra.end());
      }
      for (const Json& c : options) {
        if (!c.is_object() || c.empty() || text_of(c, "kind") != "video" || text_of(c, "source") == "source_page" ||
            !fits(i, c))
          continue;
        const std::string f = asset_key(c);
        if (h.near(f, t0, t1)) continue;
        Moment got;
        try {
          got = fetch(c, need);
        } catch (const base::Cancelled&) {
          throw;
        } catch (const std::exception&) {
          continue;
        }
        const double clip_start = num_of(c, "clip_start");
        const double tagged_at = clip_start != 0.0 ? clip_start : got.src_in;
        if (got.avail >= need && h.free(f, got.src_in, need) && one_shot(c, tagged_at, got.src_in, need)) {
          made = footage(c, got.key, "video", need, got.src_in, static_cast<int>(num_of(c, "width")),
                         static_cast<int>(num_of(c, "height")), got.avail);
          ++stats["fresh"];
          break;
        }
      }
    }

    // Unseen seconds of the videos already in the plan, least used first.
    if (!made) {
      std::vector<Shot*> order;
      for (std::size_t q = 0; q < h.flat.size(); ++q) {
        Shot& x = h.shot(q);
        if (q != k && moving_footage(&x) && !h.near(fk(x), t0, t1) && fits(i, x.cand)) order.push_back(&x);
      }
      std::vector<std::pair<std::pair<int, double>, Shot*>> keyed;
      for (Shot* x : order) keyed.emplace_back(h.donor_key(*x), x);
      std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      for (const auto& [key, d] : keyed) {
        const std::string f = fk(*d);
        double s0 = d->source_in + d->duration;
        const double end = d->source_in + d->avail;
        while (s0 + need <= end && !h.free(f, s0, need)) s0 = h.clash_end(f, s0, need) + SAME_PAD;
        if (s0 + need <= end && one_shot(d->cand, d->source_in, s0, need)) {
          made = footage(d->cand, d->asset, "video", need, s0, d->width, d->height, end - s0);
          ++stats["fresh"];
          break;
        }
      }
    }

    // The shot before plays on over the whole hole, through a clean stretch of the customer's video.
    if (!made && moving_footage(prev)) {
      const double from = prev->source_in + prev->duration;
      if (h.run_before(k) + need <= PLAY_ON_MAX && fits(i, prev->cand) &&
          one_shot(prev->cand, prev->source_in, from, need) && h.free(fk(*prev), from, need, 0) &&
          own_clean_run(prev->cand, from, need)) {
        made = footage(prev->cand, prev->asset, "video", need, from, prev->width, prev->height, need);
        ++stats["on"];
      }
    }

    // A checked clip played again, the very moment it showed.
    if (!made && card) {
      const Shot* best = nullptr;
      int best_plays = 0;
      for (std::size_t q = 0; q < h.flat.size(); ++q) {
        const Shot& x = h.shot(q);
        if (q == k || !moving_footage(&x) || x.duration < need || h.near(fk(x), t0, t1) || !fits(i, x.cand)) continue;
        if ((uses && uses->full(variety_key(x.cand))) || !approved(x.cand)) continue;
        const int n = h.plays(x.cand);
        if (!best || n < best_plays) {
          best = &x;
          best_plays = n;
        }
      }
      if (best) {
        made = footage(best->cand, best->asset, "video", need, best->source_in, best->width, best->height, best->avail);
        ++stats["copied"];
      }
    }

    // A drawn card: within the budget, or any hole too short to hold footage well.
    if (!made && card) {
      const int budget = std::max(1, static_cast<int>(std::floor(h.t / CARD_EVERY)));
      if (need < CARD_MIN || (need <= CARD_MAX && stats["cards"] < budget)) {
        if (need < CARD_MIN && prev && ok(*prev) && (prev->kind == "video" || prev->kind == "image")) {
          prev->duration += need;
          prev->avail = std::max(prev->avail, prev->duration);
          s.duration = 0;
          ++stats["on"];
          ++filled;
          continue;
        }
        try {
          made = card(i, need);
          ++stats["cards"];
        } catch (const base::Cancelled&) {
          throw;
        } catch (const std::exception&) {
          made.reset();
        }
      }
    }

    // The old way: the nearest footage, earlier first, even if it repeats.
    if (!made) {
      std::vector<Shot*> earlier;
      for (std::size_t q = k; q-- > 0;)
        if (ok(h.shot(q))) earlier.push_back(&h.shot(q));
      for (std::size_t q = k + 1; q < h.flat.size(); ++q)
        if (ok(h.shot(q))) earlier.push_back(&h.shot(q));
      std::vector<Shot*> far;
      for (Shot* x : earlier)
        if (!h.near(fk(*x), t0, t1)) far.push_back(x);
      const std::vector<Shot*>& base_list = far.empty() ? earlier : far;
      std::vector<Shot*> suits;
      for (Shot* x : base_list)
        if (has_cand(*x) && fits(i, x->cand)) suits.push_back(x);
      if (suits.empty()) suits = base_list;
      if (prev && h.run_before(k) + need > PLAY_ON_MAX) {
        std::vector<Shot*> other;
        for (Shot* x : suits)
          if (x->asset != prev->asset) other.push_back(x);
        if (!other.empty()) suits = std::move(other);
      }
      if (uses) {
        std::vector<Shot*> fresh;
        for (Shot* x : suits)
          if (!uses->full(has_cand(*x) ? variety_key(x->cand) : x->asset)) fresh.push_back(x);
        if (fresh.empty() && !suits.empty()) {
          ++uses->forced;
          fresh = suits;
          std::stable_sort(fresh.begin(), fresh.end(),
                           [&](const Shot* a, const Shot* b) { return h.forced_key(*a) < h.forced_key(*b); });
        }
        std::vector<Shot*> once;
        for (Shot* x : fresh)
          if (std::find(once.begin(), once.end(), x) == once.end()) once.push_back(x);
        suits = std::move(once);
      }
      const Shot* donor = nullptr;
      for (const Shot* x : suits)
        if (x->kind == "video" && x->duration >= need) {
          donor = x;
          break;
        }
      if (!donor)
        for (const Shot* x : suits)
          if (x->kind == "image") {
            donor = x;
            break;
          }
      if (!donor && !suits.empty()) donor = suits.front();
      if (!donor) continue;
      double src_in = donor->source_in;
      if (donor->kind == "video" && donor->avail - donor->duration >= need) src_in = donor->source_in + donor->duration;
      made = footage(donor->cand, donor->asset, donor->kind, need, src_in, donor->width, donor->height,
                     std::max(0.0, donor->avail - (src_in - donor->source_in)));
      ++stats["copied"];
    }

    const bool drawn = made->kind == "graphic";
    s = std::move(*made);
    ++filled;
    if (drawn) continue;
    h.show(s);
    if (uses && has_cand(s)) uses->add(variety_key(s.cand));
  }

  if (uses) uses->fill_stats = stats;
  return filled;
}

std::string fill_note(int filled, const std::map<std::string, int>& stats) {
  const auto count = [&](const char* key) {
    const auto it = stats.find(key);
    return it == stats.end() ? 0 : it->second;
  };
  return fmt::format(
      "{} shot{} had no footage of their own: {} let the shot before play on, {} took unused footage, {} became a "
      "card with the line's words, {} reused earlier footage",
      filled, filled == 1 ? "" : "s", count("on"), count("fresh"), count("cards"), count("copied"));
}

// ---- What a hole may take ----

FillFits fits_for(PlanMatcher& m, const std::vector<matcher::Pick>& picks) {
  auto lines = std::make_shared<const std::vector<matcher::Pick>>(picks);
  return [&m, lines](std::size_t i, const Json& c) {
    const matcher::Pick& p = lines->at(i);
    if (!m.usable(c, p)) return false;
    if (approved(c)) return true;
    if (text_of(c, "source") != "my_media") return true;
    const std::string main = m.racing_kind();
    if (main.empty()) return true;
    const auto shot = c.find("shot");
    const std::string racing = shot != c.end() && shot->is_object() ? text_of(*shot, "racing") : "";
    if (racing.empty()) return false;
    return racing == main || matcher::named_racing(p.text).contains(racing);
  };
}

namespace {

struct MoreState {
  std::vector<matcher::Pick> picks;
  bool own = false;
  std::map<std::size_t, std::vector<Json>> cache;
  std::map<std::string, std::vector<Json>> general;
};

bool own_tagged(const Json& c) {
  if (text_of(c, "source") != "my_media") return false;
  const auto shot = c.find("shot");
  return shot != c.end() && shot->is_object() && !shot->empty();
}

std::vector<Json> search(PlanMatcher& m, const std::vector<std::string>& queries, long long per_query) {
  try {
    return m.candidates(queries, per_query);
  } catch (const base::Cancelled&) {
    throw;
  } catch (const std::exception&) {
    return {};  // a source that is down, or a network failure, only means nothing more for this hole
  }
}

}  // namespace

FillMore more_for(PlanMatcher& m, const std::vector<matcher::Pick>& picks) {
  auto state = std::make_shared<MoreState>();
  state->picks = picks;
  for (const Json& src : m.source_entries())
    if (text_of(src, "id") == "my_media") state->own = true;
  return [&m, state](std::size_t i) {
    if (const auto it = state->cache.find(i); it != state->cache.end()) return it->second;
    const matcher::Pick& p = state->picks.at(i);
    std::vector<Json> found;
    if (state->own) {
      const auto first = static_cast<std::ptrdiff_t>(std::min<std::size_t>(3, p.queries.size()));
      std::vector<std::string> q(p.queries.begin(), p.queries.begin() + first);
      if (q.empty()) q.push_back(p.text);
      found = search(m, q, 8);
    }
    std::vector<Json>& kept = state->cache[i];
    for (const Json& c : found)
      if (own_tagged(c) && verdict_of(c) != "wrong" && m.usable(c, p)) kept.push_back(c);

    const std::string main = m.racing_kind();
    if (main.empty() || !state->own) return kept;
    if (!state->general.count(main)) {
      const std::string word = main.substr(0, main.find('/'));
      std::vector<std::string> queries;
      for (std::string_view pattern : GENERAL_SHOTS) queries.push_back(fmt::format(fmt::runtime(pattern), word));
      state->general[main] = search(m, queries, 12);
    }
    std::set<std::string> have;
    for (const Json& c : kept) have.insert(cand_key(c));
    for (const Json& c : state->general[main]) {
      if (text_of(c, "source") != "my_media") continue;
      const auto shot = c.find("shot");
      if (shot == c.end() || !shot->is_object() || text_of(*shot, "racing") != main) continue;
      if (have.count(cand_key(c)) || !m.usable(c, p)) continue;
      kept.push_back(c);
    }
    return kept;
  };
}

}  // namespace kestrio::durvex::build
