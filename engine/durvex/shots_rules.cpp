#include "durvex/build_clean.hpp"
#include "durvex/build_settings.hpp"
#include "durvex/match_settings.hpp"
#include "durvex/no_children.hpp"
#include "durvex/shot_cards.hpp"
#include "durvex/shot_moments.hpp"
#include "durvex/shots_accurate.hpp"

#include <algorithm>

namespace kestrio::durvex::build {

namespace {

Json verdict_of(const Json& c) {
  if (c.is_object() && c.contains("match") && c["match"].is_object()) return c["match"];
  return Json::object();
}

Json match_or_null(const Json& c) {
  if (c.is_object() && c.contains("match")) return c["match"];
  return nullptr;
}

}  // namespace

std::string Rules::level(const Json& c) const { return level_of(verdict_of(c)); }

bool Rules::untried(const Json& c) const {
  const std::string lv = level(c);
  if (!lv.empty() && lv != "unverified") return false;
  if (past) return true;
  const std::string why = reason_of(verdict_of(c));
  return why == "The checker skipped it" || why == "Check failed" || why == "No answer";
}

bool Rules::kid(const Json& c) const { return no_children::has_kid(kid_title(c), reason_of(verdict_of(c))); }

bool Rules::ok(const Json& c) const {
  const std::string why = reason_of(verdict_of(c));
  if (no_children::blocked(kid_title(c), why, line)) return false;
  // On a person's line a face the checker can't confirm as them plays only when it called it exact.
  if (person && !base::truthy(c.value("broll", Json())) && level(c) != "exact" && matcher::unconfirmed_person(why))
    return false;
  if (acc.accepts(match_or_null(c))) return true;
  if (!sees) return true;
  // Under a general kind of thing, a fair picture the level doesn't take may still play; the
  // customer's own files only when the checker matched them.
  const std::string lv = level(c);
  return generic && lv != "wrong" && text_of(c, "fence").empty() && !untried(c) && !matcher::disqualified(why) &&
         (text_of(c, "source") != "my_media" || lv == "exact" || lv == "close");
}

bool Rules::judged_ok(const Json& c) const { return !sees || acc.accepts(match_or_null(c)); }

bool Rules::reused_last(const Json& c) const {
  const std::string k = variety_key(c);
  if (!uses || !uses->contains(k)) return false;
  if (clip_cap(m, c) == 0.0) return true;
  // A loaded video played in capped pieces stays fresh while its file holds LOADED_EVERY seconds
  // for every use, the next one included.
  return num_of(c, "duration") < matcher::LOADED_EVERY * (1 + uses->get(k, 0));
}

bool Rules::colour_last(const Json& c) const { return in_colour(m, c); }

void Rules::wait(std::size_t qi, Json* c) {
  if (!judged_ok(*c)) {
    queue.push_back(c);
    return;
  }
  for (std::size_t i = qi + 1; i < queue.size(); ++i)
    if (!judged_ok(*queue[i])) {
      queue.insert(queue.begin() + static_cast<long>(i), c);
      return;
    }
  queue.push_back(c);
}

bool Rules::mine(const Json& c) const { return std::find(pick.pinned.begin(), pick.pinned.end(), c) != pick.pinned.end(); }

bool Rules::fresh_clip_waits(std::size_t qi, const Json& c) const {
  for (std::size_t i = qi + 1; i < queue.size(); ++i) {
    const Json& o = *queue[i];
    if (text_of(o, "kind") == "video" && !used.count(cand_key(o)) && !(uses && uses->alike(o)) &&
        (mine(o) || judged_ok(o) || !judged_ok(c)))
      return true;
  }
  return false;
}

bool Rules::fresh_footage_waits(std::size_t qi) const {
  for (std::size_t i = qi + 1; i < queue.size(); ++i) {
    const Json& o = *queue[i];
    if (!used.count(cand_key(o)) && !(uses && uses->contains(variety_key(o)))) return true;
  }
  return false;
}

bool Rules::other_clip_left(const Json* c) const {
  for (const Json* o : options) {
    if (o == c) continue;
    if (text_of(*o, "kind") == "video" && text_of(*o, "source") != PAGE_SOURCE && !used.count(cand_key(*o))) return true;
  }
  return false;
}

bool Rules::clip_follows(std::size_t qi, const Json& c) const {
  for (std::size_t i = qi + 1; i < queue.size(); ++i) {
    const Json& o = *queue[i];
    if (text_of(o, "kind") == "video" && text_of(o, "source") != PAGE_SOURCE && !used.count(cand_key(o)) &&
        (left > EXACT_HOLD || level(c) != "exact" || level(o) == "exact"))
      return true;
  }
  return false;
}

bool Rules::more_waits(std::size_t qi) const {
  for (std::size_t i = qi + 1; i < queue.size(); ++i)
    if (!used.count(cand_key(*queue[i]))) return true;
  return false;
}

bool Rules::has_clip() const {
  return std::any_of(shots.begin(), shots.end(), [](const Shot& x) { return x.kind == "video"; });
}

const Shot* Rules::first_page_shot() const {
  for (const auto& x : shots)
    if (text_of(x.cand.is_object() ? x.cand : Json::object(), "source") == PAGE_SOURCE) return &x;
  return nullptr;
}

bool Rules::has_footage() const {
  return std::any_of(shots.begin(), shots.end(), [](const Shot& x) {
    const std::string lv = level_of(x.match.is_object() ? x.match : Json::object());
    return lv == "exact" || lv == "close" || lv == "user" || lv == "unverified" || lv == "ai";
  });
}

}  // namespace kestrio::durvex::build
