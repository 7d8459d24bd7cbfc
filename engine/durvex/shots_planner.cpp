#include "durvex/shots_planner.hpp"

#include "base/text.hpp"
#include "durvex/build_clean.hpp"
#include "durvex/build_settings.hpp"
#include "durvex/fence_person.hpp"
#include "durvex/match_records.hpp"
#include "durvex/shot_moments.hpp"
#include "render/ffrun.hpp"
#include "render/watchcheck.hpp"

#include <algorithm>
#include <cmath>
#include <set>

namespace kestrio::durvex::build {

namespace {

bool contains(const std::vector<std::string>& keys, const std::string& k) {
  return std::find(keys.begin(), keys.end(), k) != keys.end();
}

}  // namespace

double goal(double left, double target) {
  if (target == 0.0) return INF;
  const double n = base::round_half_even(left / target);
  return left / std::max(1.0, n);
}

bool spare_ok(const std::vector<Json>& options, const Json& c) {
  const auto it = std::find(options.begin(), options.end(), c);
  return it != options.end() && it + 1 != options.end();
}

std::vector<Shot> plan_shots(PlanMatcher& m, const matcher::Pick& pick, double length, double max_shot, Avoid* avoid,
                             const planner::niche_pace::Pace* pace, const NameCard& name_card) {
  // A. Set-up.
  KeySet own_set;
  if (!avoid) avoid = &own_set;
  Uses* uses = dynamic_cast<Uses*>(avoid);
  const double target = pace ? pace->target : 0.0;
  const auto direction = matcher::detail::dir(pick.direction);
  const double hold = pace && direction && direction->still_ok ? pace->hold : 0.0;
  int most = 4;
  if (target > 0.0) most = std::clamp(static_cast<int>(std::floor(length / target + 0.5)) + 1, 4, 8);

  // The best match, then the alternates, without empty entries and what the matcher refuses here.
  std::vector<Json> raw;
  auto consider = [&](const Json& c) {
    if (c.is_object() && !c.empty() && m.usable(c, pick)) raw.push_back(c);
  };
  consider(pick.candidate);
  for (const auto& a : pick.alternates) consider(a);

  std::vector<Json> options(pick.pinned.begin(), pick.pinned.end());
  for (const auto& c : raw)
    if (!avoid->contains(variety_key(c))) options.push_back(c);
  for (const auto& c : raw)
    if (avoid->contains(variety_key(c))) options.push_back(c);

  const auto picks = static_cast<double>(pick.pinned.size());
  const double share = pick.pinned.size() >= 2 ? length / picks : max_shot;
  std::vector<std::string> pinned_keys;
  for (const auto& c : pick.pinned) pinned_keys.push_back(cand_key(c));
  std::vector<Shot> shots;
  double left = length;
  std::set<std::string> used;
  std::vector<double> spare;
  const std::string person = direction ? direction->person : "";
  const double start = uses ? uses->now : 0.0;
  const std::string card_key = "name_card:" + base::to_lower(person);
  // Where each footage shot started in its source video, for the closing step's growth.
  std::vector<double> source_at;

  // B. A line about a named person with no real picture of them opens on a name card.
  const bool no_real_photo = std::none_of(raw.begin(), raw.end(), [&](const Json& c) { return fence::shows_person(c, person); });
  if (!person.empty() && name_card && pick.pinned.empty() && no_real_photo && !(uses && uses->full(card_key))) {
    double take = std::min({left, max_shot, goal(left, target)});
    if (left - take < MIN_SHOT) take = left;
    try {
      shots.push_back(name_card(person, take));
      spare.push_back(INF);
      source_at.push_back(0.0);
      avoid->add(card_key);
      if (uses) uses->skip(take);
      left -= take;
    } catch (const base::Cancelled&) {
      throw;
    } catch (const std::exception& e) {
      if (shots.size() > spare.size()) shots.pop_back();
      note_problem(m, "name_card", person, e.what());
    }
  }

  // C. The options, each in turn.
  for (const Json& c : options) {
    if (left <= 0.01 || static_cast<int>(shots.size()) >= most) break;
    const std::string k = cand_key(c);
    if (used.count(k)) continue;
    const bool mine = contains(pinned_keys, k);
    const std::string akey = variety_key(c);
    if (uses && uses->full(akey) && !mine) continue;
    const std::string fk = asset_key(c);
    if (uses && !mine && uses->recent(fk)) continue;
    std::vector<std::string> chosen_next;
    for (const auto& p : pinned_keys)
      if (!used.count(p) && p != k) chosen_next.push_back(p);
    const double cap_here = mine ? std::min(max_shot, share) : max_shot;
    const bool page = text_of(c, "source") == PAGE_SOURCE;
    const double want = page ? left : mine ? cap_here : std::min(cap_here, goal(left, target));
    double take = std::min(left, want);

    std::string key, path;
    double src_in = 0.0, avail = INF;
    render::ffrun::MediaInfo info;
    try {
      const Moment got = fetch_footage(m, c, take, uses, true, info);
      key = got.key;
      path = got.path;
      src_in = got.src_in;
      avail = got.avail;
      if (text_of(c, "kind") != "image" && !info.still && too_dark(path, src_in, std::min(take, avail)))
        throw base::RuntimeError("the stretch used is almost black");
    } catch (const base::Cancelled&) {
      throw;
    } catch (const std::exception& e) {
      note_problem(m, c, e.what());
      continue;
    }
    const bool still = text_of(c, "kind") == "image" || info.still;

    if (uses && !mine) {
      if (still) {
        if (uses->shown(fk, 0.0, 1.0) || uses->look(akey, path) != akey) continue;
      } else {
        const double off = abs_in(c, path, src_in) - src_in;
        std::tie(src_in, avail) = unseen(*uses, fk, off, src_in, avail, std::min(take, MIN_SHOT));
        if (avail <= 0) continue;
      }
    }
    used.insert(k);
    const std::string kind = still ? "image" : "video";
    const double cap = still && hold > want && !page && !mine ? std::min(left, hold) : want;
    take = still ? cap : std::min(cap, avail);
    bool is_static = false;
    if (!still && !mine) {
      const double here = std::min(take, left);
      if (here > STATIC_HOLD) {
        if (render::watchcheck::still_share(path, src_in, here) >= STATIC_SHARE) {
          is_static = true;
          take = STATIC_HOLD;
        } else {
          take = trim_freeze(path, src_in, here);
        }
      }
    }
    if (!still && !mine && take < MIN_SHOT && left > take) continue;
    if (!still && !mine && text_of(c, "source") == "my_media" && take < OWN_MIN_SHOT && left > take &&
        spare_ok(options, c))
      continue;
    take = std::min(left, take);
    const double rem = left - take;
    // Footage seconds the shot plays: a clip asked to cover more than its footage is slowed down
    // (never below 1 / SLOW_MAX) rather than played past the end of what it may show.
    double speed = 1.0;
    auto cover_rest = [&] {
      if (still || avail >= left) return true;
      if (avail * SLOW_MAX < left) return false;
      speed = avail / left;
      return true;
    };
    // The remainder rule: never leave a sliver of the line uncovered.
    if (rem > 0 && rem < MIN_SHOT && still && chosen_next.empty()) {
      take = left;
    } else if (rem > 0 && rem < SLIVER) {
      if (chosen_next.empty() && (still || avail - take >= rem)) {
        take = left;
      } else if (take - (MIN_SHOT - rem) >= MIN_SHOT && static_cast<int>(shots.size()) < most - 1) {
        take -= MIN_SHOT - rem;
      } else if (chosen_next.empty() && cover_rest()) {
        take = left;
      }
    }
    const double footage = take * speed;

    Shot shot(c, key, kind, take);
    shot.source_in = src_in;
    shot.width = info.width;
    shot.height = info.height;
    shot.avail = !still && std::isfinite(avail) ? avail : 0.0;
    shot.static_ = is_static;
    shot.speed = speed;
    shots.push_back(std::move(shot));
    spare.push_back(still ? INF : is_static ? 0.0 : avail - footage);
    avoid->add(akey);
    const double at = abs_in(c, path, src_in);
    source_at.push_back(at);
    if (uses) {
      uses->play(fk, at, take, still);
      if (!still) {
        uses->spans[fk].back().second = at + footage;
        uses->ends[akey] = at + footage;
      }
    }
    left -= take;
  }

  // D. Closing: what the options could not cover. The last shot plays on when it can; a clip
  // only as far as its footage reaches (slowed down a little where that covers it). A hundredth of
  // a second left over counts too: per beat it would add up over a long video and pull every later
  // picture off its line.
  if (left > 0 && !shots.empty() && (shots.back().kind == "image" || left <= 0.01 || spare.back() >= left || left < SLIVER)) {
    Shot& last = shots.back();
    const double played_before = last.duration * last.speed;
    bool grown = true;
    if (last.kind == "video" && spare.back() < left) {
      const double footage = played_before + std::max(0.0, spare.back());
      if (footage * SLOW_MAX < last.duration + left) {
        grown = false;
      } else {
        last.speed = footage / (last.duration + left);
      }
    }
    if (grown) {
      last.duration += left;
      if (uses && last.kind == "video" && last.cand.is_object()) {
        const double end = source_at.back() + played_before;
        const double added = last.duration * last.speed - played_before;
        if (added > 0) uses->spans[asset_key(last.cand)].emplace_back(end, end + added);
      }
      left = 0.0;
    }
  }
  if (left > 0) shots.emplace_back(nullptr, "", "color", left);

  // E. The ledger's clock stands at the beat's end.
  if (uses) {
    uses->now = start + length;
    if (!shots.empty() && shots.back().cand.is_object() && shots.back().kind != "color")
      uses->seen[asset_key(shots.back().cand)] = uses->now;
  }
  return shots;
}

}  // namespace kestrio::durvex::build
