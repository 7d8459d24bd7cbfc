#include "durvex/shots_planner.hpp"

#include "base/text.hpp"
#include "durvex/build_settings.hpp"
#include "durvex/match_records.hpp"
#include "durvex/shot_moments.hpp"
#include "render/ffrun.hpp"
#include "render/watchcheck.hpp"

#include <algorithm>
#include <cmath>
#include <set>

namespace kestrio::durvex::build {

namespace {

const char* const PAGE_SOURCE = "source_page";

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
                             const CutPace* pace, const NameCard& name_card) {
  // A. Set-up.
  KeySet own_set;
  if (!avoid) avoid = &own_set;
  Uses* uses = dynamic_cast<Uses*>(avoid);
  const double target = pace ? pace->target : 0.0;
  const auto direction = matcher::detail::dir(pick.direction);
  const double hold = pace && direction && direction->still_ok ? pace->hold : 0.0;
  int most = 4;
  if (target > 0.0) most = std::clamp(static_cast<int>(std::floor(length / target + 0.5)) + 1, 4, 8);

  std::vector<Json> raw;
  std::vector<Json> pool;
  if (pick.candidate.is_object()) pool.push_back(pick.candidate);
  for (const auto& a : pick.alternates)
    if (a.is_object() && !a.empty()) pool.push_back(a);
  for (const auto& c : pool)
    if (!c.empty() && m.usable(c, pick)) raw.push_back(c);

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
  const bool no_real_photo = std::none_of(raw.begin(), raw.end(), [&](const Json& c) { return m.shows_person(c, person); });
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
      if (text_of(c, "kind") == "image") {
        std::tie(key, path) = m.fetch(c);
      } else {
        const Moment got = fetch_moment(m, c, take, uses);
        key = got.key;
        path = got.path;
        src_in = got.src_in;
        avail = got.avail;
      }
      info = render::ffrun::media_info(path);
      if (!info.has_video || !info.width) throw base::RuntimeError("no picture in the downloaded file");
      if (text_of(c, "kind") != "image" && !info.still && m.too_dark(path, src_in, std::min(take, avail)))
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
    // The remainder rule: never leave a sliver of the line uncovered.
    if (rem > 0 && rem < MIN_SHOT && still && chosen_next.empty()) {
      take = left;
    } else if (rem > 0 && rem < SLIVER) {
      if (chosen_next.empty() && (still || avail - take >= rem)) {
        take = left;
      } else if (take - (MIN_SHOT - rem) >= MIN_SHOT && static_cast<int>(shots.size()) < most - 1) {
        take -= MIN_SHOT - rem;
      } else if (chosen_next.empty()) {
        take = left;
      }
    }

    Shot shot(c, key, kind, take);
    shot.source_in = src_in;
    shot.width = info.width;
    shot.height = info.height;
    shot.avail = !still && std::isfinite(avail) ? avail : 0.0;
    shot.static_ = is_static;
    shots.push_back(std::move(shot));
    spare.push_back(still ? INF : is_static ? 0.0 : avail - take);
    avoid->add(akey);
    const double at = abs_in(c, path, src_in);
    source_at.push_back(at);
    if (uses) {
      uses->play(fk, at, take, still);
      if (!still) uses->ends[akey] = at + take;
    }
    left -= take;
  }

  // D. Closing: what the options could not cover.
  if (left > 0.01) {
    if (!shots.empty() && shots.back().kind == "image") {
      shots.back().duration += left;
    } else if (!shots.empty() && (spare.back() >= left || left < SLIVER)) {
      Shot& last = shots.back();
      if (uses && last.kind == "video" && last.cand.is_object()) {
        const double end = source_at.back() + last.duration;
        uses->spans[asset_key(last.cand)].emplace_back(end, end + left);
      }
      last.duration += left;
    } else {
      shots.emplace_back(nullptr, "", "color", left);
    }
  } else if (left > 0 && !shots.empty()) {
    // A hundredth of a second left over per beat would add up over a long video and pull every
    // later picture off its line: the last shot covers it.
    shots.back().duration += left;
  }

  // E. The ledger's clock stands at the beat's end.
  if (uses) {
    uses->now = start + length;
    if (!shots.empty() && shots.back().cand.is_object() && shots.back().kind != "color")
      uses->seen[asset_key(shots.back().cand)] = uses->now;
  }
  return shots;
}

}  // namespace kestrio::durvex::build
