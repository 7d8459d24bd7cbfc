#include "durvex/build_reports.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include "base/json_text.hpp"
#include "base/text.hpp"
#include "durvex/build_settings.hpp"
#include "durvex/match_keys.hpp"

namespace kestrio::durvex::build {

namespace {

std::string plural(std::size_t n, const std::string& noun) {
  return std::to_string(n) + " " + noun + (n == 1 ? "" : "s");
}

std::string text_at(const Json& map, const char* key) {
  if (!map.is_object()) return "";
  const auto it = map.find(key);
  return it != map.end() && it->is_string() ? it->get<std::string>() : "";
}

bool carded(const Json& cand) { return cand.is_object() && cand.contains("name_card") && base::truthy(cand["name_card"]); }

}  // namespace

std::string reuse_report(const std::vector<std::vector<Shot>>& shots_per_beat) {
  std::vector<std::string> order;  // variety keys as first met
  std::map<std::string, long long> count;
  std::map<std::string, std::string> titles;
  for (const auto& shots : shots_per_beat) {
    for (const Shot& s : shots) {
      if (s.kind == "color" || s.kind == "graphic" || !s.cand.is_object()) continue;
      if (text_at(s.cand, "source") == PAGE_SOURCE || carded(s.cand)) continue;
      const std::string k = matcher::variety_key(s.cand);
      if (count[k]++ == 0) order.push_back(k);
      const std::string title = text_at(s.cand, "title");
      titles[k] = base::cut_code_points(title.empty() ? k : title, 50);
    }
  }
  std::size_t twice = 0;
  std::vector<std::string> more;
  for (const std::string& k : order) {
    if (count[k] == REUSE_CAP) ++twice;
    if (count[k] > REUSE_CAP) more.push_back(k);
  }
  std::stable_sort(more.begin(), more.end(), [&count](const std::string& a, const std::string& b) { return count[a] > count[b]; });
  if (twice == 0 && more.empty()) {
    return "Reuse: every clip and photo plays once (" + std::to_string(order.size()) + " in all)";
  }
  std::string line = "Reuse: " + std::to_string(order.size()) + " clips and photos; " + std::to_string(twice) +
                     " play twice (another moment or Ken Burns move)";
  if (!more.empty()) {
    std::vector<std::string> shown;
    for (std::size_t i = 0; i < more.size() && i < 3; ++i) {
      shown.push_back("\"" + titles[more[i]] + "\" x" + std::to_string(count[more[i]]));
    }
    line += "; " + std::to_string(more.size()) + " had to play more often, nothing else fit: " + base::join(shown, ", ");
  }
  return line;
}

void log_people_and_fences(const std::vector<matcher::Pick>& picks, const std::vector<std::vector<Shot>>& shots,
                           const matcher::Matcher& m, const base::LogFn& log) {
  if (!log) return;
  std::size_t people = 0;
  std::vector<std::string> cards;
  for (std::size_t i = 0; i < picks.size() && i < shots.size(); ++i) {
    const std::string person = text_at(picks[i].direction, "person");
    if (person.empty()) continue;
    ++people;
    if (std::any_of(shots[i].begin(), shots[i].end(), [](const Shot& s) { return carded(s.cand); })) cards.push_back(person);
  }
  if (people > 0) {
    const std::size_t shown = people - cards.size();
    std::string line = "Named people: " + plural(shown, "line") + " show a real photo or footage";
    if (!cards.empty()) {
      std::vector<std::string> names;
      for (const std::string& n : cards) {
        if (std::find(names.begin(), names.end(), n) == names.end()) names.push_back(n);
      }
      line += "; no real photo found for " + base::join(names, ", ") + ": a name card stands in (see Check these shots)";
    }
    log(line);
  }
  const std::vector<Json>& fenced = m.fenced;
  if (fenced.empty()) return;
  std::set<std::string> lines;
  std::vector<std::string> examples;
  for (const Json& f : fenced) {
    lines.insert(text_at(f, "beat"));
    if (examples.size() < 3) {
      examples.push_back("\"" + base::cut_code_points(text_at(f, "title"), 50) + "\" (" + text_at(f, "why") + ")");
    }
  }
  log("Left out " + plural(fenced.size(), "option") + " on " + plural(lines.size(), "line") +
      " from the wrong era, place or model, e.g. " + base::join(examples, "; "));
}

}  // namespace kestrio::durvex::build
