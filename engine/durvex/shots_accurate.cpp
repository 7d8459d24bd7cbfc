#include "durvex/shots_accurate.hpp"

#include "base/cancel.hpp"
#include "base/text.hpp"
#include "durvex/build_clean.hpp"
#include "durvex/build_settings.hpp"
#include "durvex/fence_era.hpp"
#include "durvex/llm.hpp"
#include "durvex/match_order.hpp"
#include "durvex/match_settings.hpp"
#include "durvex/no_children.hpp"
#include "durvex/shot_cards.hpp"
#include "durvex/shot_moments.hpp"
#include "durvex/shots_vetoes.hpp"
#include "render/ffrun.hpp"
#include "render/watchcheck.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <optional>

namespace kestrio::durvex::build {

namespace {

std::vector<std::string> texts_of(const Json& d, const std::string& key) {
  std::vector<std::string> out;
  if (!d.is_object() || !d.contains(key) || !d[key].is_array()) return out;
  for (const auto& v : d[key]) out.push_back(base::plain_text(v));
  return out;
}

// Stable sort of the candidates by a true/false key, false first.
template <class Key>
void sort_by(std::vector<Json*>& list, Key key) {
  std::stable_sort(list.begin(), list.end(), [&](const Json* a, const Json* b) { return !key(*a) && key(*b); });
}

// The candidates in the order moving_first gives their values.
std::vector<Json*> moving_first_of(const std::vector<Json*>& list) {
  std::vector<Json> values;
  for (const Json* c : list) values.push_back(*c);
  std::vector<Json*> left = list;
  std::vector<Json*> out;
  for (const auto& v : moving_first(values)) {
    const auto it = std::find_if(left.begin(), left.end(), [&](const Json* c) { return *c == v; });
    out.push_back(*it);
    left.erase(it);
  }
  return out;
}

// A shot plays `extra` seconds longer. A clip only as far as its footage reaches, slowed down a
// little (never below 1 / SLOW_MAX) where that covers it; false when it can't.
bool grow(Shot& s, double extra) {
  if (s.kind != "video" || s.avail <= 0.0) {
    s.duration += extra;
    return true;
  }
  const double d = s.duration + extra;
  if (d * s.speed <= s.avail + 1e-9) {
    s.duration = d;
    return true;
  }
  const double speed = s.avail / d;
  if (speed * SLOW_MAX < 1.0 - 1e-9) return false;
  s.speed = std::min(s.speed, speed);
  s.duration = d;
  return true;
}

}  // namespace

std::vector<Shot> plan_shots_accurate(CheckMatcher& m, matcher::Pick& pick, double length, double max_shot,
                                      Avoid* avoid, const Ctx& ctx, const std::string& line) {
  KeySet own_set;
  if (!avoid) avoid = &own_set;
  Uses* uses = dynamic_cast<Uses*>(avoid);

  // Set-up: the beat's subject, the text its pictures are judged against, the era.
  const Json direction = pick.direction.is_object() ? pick.direction : Json::object();
  const auto subjects_by_id = ctx.registry.by_id();
  const auto found = subjects_by_id.find(pick.subject_id);
  const subjects::Subject* subj = found == subjects_by_id.end() ? nullptr : found->second;
  const std::string text =
      subj ? matcher::line_check(subjects::describe(*subj), subj->subject_type, base::plain_text(direction.value("idea", Json())),
                                 texts_of(direction, "queries"), texts_of(direction, "avoid"), false)
           : "";
  const matcher::Accuracy& acc = ctx.acc;
  const auto r = fence::era_range(base::plain_text(direction.value("era", Json())));

  std::vector<Json*> options, queue;
  std::set<std::string> used, later, pics;
  double left = length;
  std::vector<Shot> shots;
  std::optional<std::size_t> first;
  Rules rules{m, pick, line, acc, false, false, false, false, uses, queue, options, used, left, shots};
  rules.sees = ctx.llm != nullptr && ctx.llm->sees();
  rules.generic = subj && subj->subject_type == "generic";
  rules.person = subj && subj->subject_type == "person";
  rules.past = base::truthy(direction.value("historical", Json())) || (r && r->second < matcher::BROLL_MODERN);
  const bool sees = rules.sees;

  std::vector<Json*> ranked;
  auto consider = [&](Json& c) {
    if (c.is_object() && !c.empty() && rules.ok(c)) ranked.push_back(&c);
  };
  consider(pick.candidate);
  for (auto& a : pick.alternates) consider(a);
  sort_by(ranked, [&](const Json& c) { return rules.unjudged_last(c); });
  ranked = moving_first_of(ranked);
  if (uses) {
    std::erase_if(ranked, [&](const Json* c) { return uses->full(variety_key(*c)); });
    sort_by(ranked, [&](const Json& c) { return rules.reused_last(c); });
  }
  if (r && r->second < COLOR_ERA) sort_by(ranked, [&](const Json& c) { return rules.colour_last(c); });
  sort_by(ranked, [&](const Json& c) { return rules.kid(c); });
  for (auto& p : pick.pinned) options.push_back(&p);
  options.insert(options.end(), ranked.begin(), ranked.end());
  queue = options;
  const auto frames_dir = ctx.project.dir() / "cache" / "frames";

  // The walk: each candidate in turn, deferred ones coming up again further back.
  for (std::size_t qi = 0; qi < queue.size(); ++qi) {
    if (left <= 0.01 || shots.size() >= 4) break;
    Json* cp = queue[qi];
    Json& c = *cp;
    const std::string k = cand_key(c);
    if (used.count(k)) continue;
    const bool mine = rules.mine(c);
    const bool still_offer = text_of(c, "kind") == "image";

    if (uses && !mine && !later.count(k) && uses->alike(c) && rules.fresh_clip_waits(qi, c)) {
      later.insert(k);
      rules.wait(qi, cp);
      continue;
    }
    if (uses && !mine && rules.kid(c) && uses->kids.value_or(0) >= no_children::MAX_KID_SHOTS) continue;
    if (uses && !mine && still_offer && uses->recent(asset_key(c))) continue;

    if (!text_of(c, "card_subject").empty()) {
      used.insert(k);
      const double take = std::min(left, max_shot);
      const auto named = subjects_by_id.find(text_of(c, "card_subject"));
      shots.push_back(card_shot(ctx, named == subjects_by_id.end() ? subj : named->second, line, take));
      left -= take;
      continue;
    }

    if (sees && !mine && still_offer && !rules.judged_ok(c) && !text.empty()) {
      m.verify(line, text, {cp}, ctx.llm);
      if (!rules.judged_ok(c)) continue;
    }

    const double want = std::min(left, max_shot);
    std::string key, path;
    double src_in = 0.0, avail = INF;
    render::ffrun::MediaInfo info;
    bool seen_all = false;
    try {
      const Moment got = fetch_footage(m, c, want, mine ? nullptr : uses, !mine, info);
      key = got.key;
      path = got.path;
      src_in = got.src_in;
      avail = got.avail;
      if (uses && !mine && !still_offer && !info.still) {
        const double off = abs_in(c, path, src_in) - src_in;
        std::tie(src_in, avail) = unseen(*uses, asset_key(c), off, src_in, avail, std::min(want, MIN_SHOT));
        seen_all = avail <= 0;
      }
      if (!seen_all && !still_offer && !info.still && too_dark(path, src_in, std::min(want, avail)))
        throw base::RuntimeError("the stretch used is almost black");
    } catch (const base::Cancelled&) {
      throw;
    } catch (const std::exception& e) {
      note_problem(m, c, e.what());
      continue;
    }
    if (seen_all) continue;

    const bool still = still_offer || info.still;
    if (uses && !mine && still) {
      const std::string pic = uses->look(variety_key(c), path);
      if (pics.count(pic) || uses->full(pic)) continue;
      if (uses->contains(pic) && !later.count(k) && rules.fresh_footage_waits(qi)) {
        later.insert(k);
        rules.wait(qi, cp);
        continue;
      }
      pics.insert(pic);
    }
    used.insert(k);

    const std::string kind = still ? "image" : "video";
    double cap = still ? max_shot : std::min(max_shot, avail);
    const bool page = text_of(c, "source") == PAGE_SOURCE;
    if (page) cap = std::min({left, avail, rules.other_clip_left(cp) ? SOURCE_HOLD : left});
    if (kind == "video" && cap < MIN_SHOT && left > cap && !mine) continue;
    const bool lead = kind == "image" && !mine && shots.empty() && left >= STILL_LEAD + MIN_SHOT && rules.clip_follows(qi, c);
    if (lead) cap = std::min(cap, STILL_LEAD);
    double take = std::min(left, cap);

    // Never leave a sliver: room for one more shot, or the still covers the rest.
    if (left - take > 0.01 && left - take < MIN_SHOT && !lead && !page && !(kind == "video" && left <= take * SLOW_MAX)) {
      const bool more = rules.more_waits(qi);
      if (left - MIN_SHOT >= MIN_SHOT && (more || kind == "video")) {
        take = left - MIN_SHOT;
      } else if (kind == "image" && left <= max_shot + MIN_SHOT) {
        take = left;
      }
    }

    bool is_static = false;
    if (kind == "video" && !mine && take > STATIC_HOLD && !page) {
      if (render::watchcheck::still_share(path, src_in, take) >= STATIC_SHARE) {
        is_static = true;
        take = STATIC_HOLD;
      } else {
        take = trim_freeze(path, src_in, take);
      }
    }

    const Json own_match = c.is_object() && c.contains("match") ? c["match"] : Json();
    Json verdict = base::truthy(own_match) ? own_match
                   : mine                 ? Json{{"level", "user"}, {"reason", "You picked this"}}
                                          : Json{{"level", "unverified"}, {"reason", "Not checked"}};
    const bool broll = base::truthy(c.value("broll", Json())) || reason_of(own_match).rfind("General footage", 0) == 0;
    const bool made_for_line = rules.level(c) == "ai" || text_of(c, "license") == "ai-generated";

    // The stretch that will really play is checked once more, on three of its frames.
    if (kind == "video" && sees && !mine && !page && !made_for_line) {
      std::vector<std::string> grabs;
      try {
        grabs = frames(path, src_in, take, frames_dir);
      } catch (const base::Cancelled&) {
        throw;
      } catch (const std::exception& e) {
        // One clip whose frames can't be grabbed is dropped; the build goes on.
        note_problem(m, c, e.what());
        continue;
      }
      if (grabs.empty()) continue;
      const bool judged = subj && !rules.generic && (!broll || base::truthy(c.value("broll_check", Json())));
      std::string against = text_of(c, "broll_check");
      if (against.empty()) against = text;
      if (against.empty()) against = "Subject: footage for this line";
      const Json got = m.verify_frames(grabs, against, line, ctx.llm);
      if (no_children::in_verdict(reason_of(got))) {
        m.flag_child(c);
        continue;
      }
      const std::string at = fmt::format("frames at {:.1f}s: ", src_in);
      if (judged) {
        verdict = got;
        if (broll && (level_of(got) == "exact" || level_of(got) == "close")) {
          verdict["level"] = "close";
          verdict["reason"] = base::cut_code_points("General footage. " + reason_of(got), 200);
        }
        if (!acc.accepts(verdict)) {
          note_problem(m, c, at + reason_of(verdict));
          continue;
        }
        c["match"] = verdict;
      } else {
        if (level_of(got) == "wrong" || !(rules.judged_ok(c) || acc.accepts(got))) {
          note_problem(m, c, at + reason_of(got));
          continue;
        }
        if (level_of(got) == "unverified") {
          note_problem(m, c, "frames couldn't be judged");
          continue;
        }
      }
    }
    if (mine && level_of(verdict) != "exact" && level_of(verdict) != "close" && level_of(verdict) != "card")
      verdict = Json{{"level", "user"}, {"reason", "You picked this"}};

    // A clip slowed over the rest of the line rather than leave a remainder too short for a shot.
    const double footage = take;
    double speed = 1.0;
    if (kind == "video" && !is_static && left - take > 0.01 && left - take < MIN_SHOT && left <= take * SLOW_MAX) {
      speed = take / left;
      take = left;
    }

    Shot shot(c, key, kind, take);
    shot.source_in = src_in;
    shot.width = info.width;
    shot.height = info.height;
    shot.match = verdict;
    shot.subject_id = pick.subject_id;
    shot.static_ = is_static;
    shot.speed = speed;
    shot.avail = kind == "video" && std::isfinite(avail) ? avail : 0.0;
    shots.push_back(std::move(shot));
    if (lead) first = shots.size() - 1;
    if (uses && !mine && rules.kid(c)) uses->kids = uses->kids.value_or(0) + 1;
    avoid->add(variety_key(c));
    played(avoid, c, path, src_in, footage, kind);
    left -= take;
  }

  // What the walk left: a leading still grows back when no clip came; tails go to the last shot
  // or the line's quoted page; the rest is filled.
  if (first && left > 0.01 && !rules.has_clip()) {
    const double more = std::max(0.0, std::min(left, max_shot - shots[*first].duration));
    shots[*first].duration += more;
    left -= more;
  }
  if (left > 0.01 && left <= MIN_SHOT && !shots.empty() && shots.back().kind == "image") {
    shots.back().duration += left;
    left = 0.0;
  }
  if (left > 0.01 && left < 0.75 * MIN_SHOT && !shots.empty() && shots.back().kind == "video" && grow(shots.back(), left))
    left = 0.0;
  if (left > 0.01) {
    for (auto& s : shots)
      if (text_of(s.cand.is_object() ? s.cand : Json::object(), "source") == PAGE_SOURCE) {
        if (grow(s, left)) left = 0.0;
        break;
      }
  }

  std::vector<Shot> stills;
  for (const auto& s : shots)
    if (s.kind == "image" && level_of(s.match.is_object() ? s.match : Json::object()) != "card") stills.push_back(s);
  auto gap_shot = [&](double take) {
    Shot g(nullptr, "", "color", take);
    g.subject_id = pick.subject_id;
    g.gap = true;
    return g;
  };
  for (std::size_t turn = 0; left > 0.01 && shots.size() < 8; ++turn) {
    const double take = left < max_shot + MIN_SHOT ? left : max_shot;
    if (acc.spec_cards && stills.empty()) {
      shots.push_back(card_shot(ctx, subj, line, left));
      left = 0.0;
      break;
    }
    if (acc.spec_cards && turn % 2 == 0) {
      shots.push_back(card_shot(ctx, subj, line, take));
    } else if (stills.empty()) {
      shots.push_back(gap_shot(take));
    } else {
      const Shot& src = stills[(turn / 2) % stills.size()];
      Shot again(src.cand, src.asset, "image", take);
      again.width = src.width;
      again.height = src.height;
      again.match = src.match;
      again.subject_id = src.subject_id;
      shots.push_back(std::move(again));
    }
    left -= take;
  }
  // Every picture starts with its line: what the eight-shot stop or the hundredth-of-a-second
  // tolerance leaves goes to the last shot that can play on, never left uncovered.
  if (left > 0.0 && !shots.empty()) {
    bool covered = false;
    for (auto it = shots.rbegin(); it != shots.rend() && !covered; ++it) covered = grow(*it, left);
    if (!covered) shots.push_back(gap_shot(left));
    left = 0.0;
  }

  if (!rules.has_footage()) {
    pick.gap = true;
    for (auto& s : shots) s.gap = true;
  }
  return shots;
}

}  // namespace kestrio::durvex::build
