#include "durvex/shots_vetoes.hpp"

#include "durvex/match_records.hpp"
#include "durvex/no_children.hpp"

#include <algorithm>
#include <set>

namespace kestrio::durvex::build {

namespace {

bool is_clip(const Json& o) { return text_of(o, "kind") == "video" && text_of(o, "source") != PAGE_SOURCE; }

Json verdict_of(const Json& o) {
  if (o.is_object() && o.contains("match") && o["match"].is_object()) return o["match"];
  return Json::object();
}

bool pinned_in(const matcher::Pick& p, const Json& o) {
  return std::find(p.pinned.begin(), p.pinned.end(), o) != p.pinned.end();
}

// The options of a pick: its candidate, then its alternates.
std::vector<Json*> options_of(matcher::Pick& p) {
  std::vector<Json*> out;
  if (p.candidate.is_object()) out.push_back(&p.candidate);
  for (auto& a : p.alternates)
    if (a.is_object()) out.push_back(&a);
  return out;
}

}  // namespace

std::vector<Json> moving_first(const std::vector<Json>& options) {
  const auto clip_at = std::find_if(options.begin(), options.end(), is_clip);
  if (clip_at == options.end()) return options;
  const auto ci = static_cast<std::size_t>(clip_at - options.begin());
  const Json& clip = *clip_at;
  const bool general = base::truthy(clip.value("broll", Json())) || reason_of(verdict_of(clip)).rfind("General footage", 0) == 0;
  std::vector<Json> rest;
  if (text_of(options.front(), "source") == PAGE_SOURCE) {
    for (std::size_t i = 1; i < options.size(); ++i)
      if (i != ci) rest.push_back(options[i]);
    std::vector<Json> out{options.front()};
    std::size_t from = 0;
    if (general && !rest.empty()) out.push_back(rest[from++]);
    out.push_back(clip);
    out.insert(out.end(), rest.begin() + static_cast<long>(from), rest.end());
    return out;
  }
  if (text_of(options.front(), "kind") == "video") return options;
  for (std::size_t i = 0; i < options.size(); ++i)
    if (i != ci) rest.push_back(options[i]);
  const bool behind = general || (level_of(verdict_of(options.front())) == "exact" && level_of(verdict_of(clip)) != "exact");
  const std::size_t at = std::min<std::size_t>(behind ? 1 : 0, rest.size());
  rest.insert(rest.begin() + static_cast<long>(at), clip);
  return rest;
}

int unwanted_anywhere(PlanMatcher& m, std::vector<matcher::Pick>& picks) {
  int count = 0;
  for (auto& p : picks) {
    for (Json* o : options_of(p)) {
      const Json verdict = verdict_of(*o);
      const bool unwanted = !verdict.empty() && !pinned_in(p, *o) && !m.unwanted(*o, p.text).empty();
      const std::string level = level_of(verdict);
      if (unwanted && (level == "exact" || level == "close")) {
        Json vetoed = verdict;
        vetoed["level"] = "wrong";
        vetoed["unwanted"] = level;
        (*o)["match"] = vetoed;
        ++count;
      } else if (!unwanted && verdict.contains("unwanted") && base::truthy(verdict["unwanted"])) {
        Json back = verdict;
        back["level"] = verdict["unwanted"];
        back.erase("unwanted");
        (*o)["match"] = back;
      }
    }
  }
  return count;
}

int no_kids_anywhere(PlanMatcher& m, std::vector<matcher::Pick>& picks) {
  std::vector<Json*> every;
  for (auto& p : picks)
    for (Json* o : options_of(p))
      if (!pinned_in(p, *o)) every.push_back(o);
  std::set<std::string> bad = m.child_flags();
  for (const Json* o : every) {
    const std::string why = reason_of(verdict_of(*o));
    if (why.rfind("shows a child", 0) == 0 || no_children::in_verdict(why)) bad.insert(cand_key(*o));
  }
  std::set<std::string> changed;
  for (Json* o : every) {
    const std::string key = cand_key(*o);
    if (!bad.count(key) || level_of(verdict_of(*o)) == "wrong") continue;
    (*o)["match"] = Json{{"level", "wrong"}, {"reason", "shows a child (no children in hard scenes)"}};
    changed.insert(key);
  }
  std::set<std::string> seen = m.child_flags();
  for (const Json* o : every) {
    const std::string key = cand_key(*o);
    if (bad.count(key) && !seen.count(key)) {
      m.flag_child(*o);
      seen.insert(key);
    }
  }
  return static_cast<int>(changed.size());
}

}  // namespace kestrio::durvex::build
