#include "durvex/match_order.hpp"

#include <algorithm>
#include <map>

#include "base/regex.hpp"
#include "base/text.hpp"
#include "durvex/match_keys.hpp"
#include "durvex/match_records.hpp"
#include "durvex/match_settings.hpp"

namespace kestrio::durvex::matcher {

namespace {

std::string video_key(const Json& c) {
  if (!c.is_object() || !c.contains("asset_id") || c.at("asset_id").is_null()) return "None";
  return cand_text(c, "asset_id");
}

std::string quoted_or(const std::vector<std::string>& queries, std::size_t n) {
  std::vector<std::string> q;
  for (std::size_t i = 0; i < queries.size() && i < n; ++i) q.push_back("\"" + queries[i] + "\"");
  return base::join(q, " or ");
}

}  // namespace

std::vector<Json> check_order(const std::vector<Json>& ranked, const std::set<std::string>& tagged,
                              const std::set<std::string>& struck, const std::set<std::string>& channel,
                              const std::set<std::string>& loaded) {
  const std::size_t n = ranked.size();
  std::vector<bool> own(n, false);
  std::vector<std::size_t> first, later;
  std::map<std::string, int> seen;
  for (std::size_t i = 0; i < n; ++i) {
    const Json& c = ranked[i];
    const std::string k = video_key(c);
    own[i] = cand_text(c, "source") == "my_media" && !tagged.count(cand_key(c));
    const bool film = c.is_object() && c.contains("film") && base::truthy(c.at("film"));
    const int room = channel.count(k) ? CHANNEL_MOMENTS : 1;
    if ((own[i] && seen[k] >= room) || (struck.count(k) && (own[i] || film))) {
      later.push_back(i);
    } else {
      first.push_back(i);
    }
    if (own[i]) ++seen[k];
  }

  std::vector<std::size_t> out;
  std::vector<std::size_t> pending = first;
  while (!pending.empty()) {
    const std::size_t from = out.size() - out.size() % 6;
    const auto owned = std::count_if(out.begin() + static_cast<std::ptrdiff_t>(from), out.end(),
                                     [&](std::size_t i) { return own[i]; });
    const bool full = owned >= OWN_PER_CHECK;
    auto pick = std::find_if(pending.begin(), pending.end(), [&](std::size_t i) { return !(full && own[i]); });
    if (pick == pending.end()) pick = pending.begin();
    out.push_back(*pick);
    pending.erase(pick);
  }

  std::vector<std::size_t> mine;
  for (std::size_t i : out) {
    if (mine.size() >= static_cast<std::size_t>(LOADED_FIRST)) break;
    if (own[i] && loaded.count(video_key(ranked[i]))) mine.push_back(i);
  }
  const std::size_t m = mine.size();
  for (std::size_t at = 0; at < m; ++at) {
    const auto pos = static_cast<std::size_t>(std::find(out.begin(), out.end(), mine[at]) - out.begin());
    const std::size_t want = 6 - m + at;
    if (pos > want) {
      out.erase(out.begin() + static_cast<std::ptrdiff_t>(pos));
      out.insert(out.begin() + static_cast<std::ptrdiff_t>(want), mine[at]);
    }
  }

  std::vector<Json> result;
  result.reserve(n);
  for (std::size_t i : out) result.push_back(ranked[i]);
  for (std::size_t i : later) result.push_back(ranked[i]);
  return result;
}

std::string line_check(const std::string& description, const std::string& subject_type, const std::string& idea,
                       const std::vector<std::string>& queries, const std::vector<std::string>& avoid, bool plan) {
  std::string text = description;
  if (!idea.empty() && plan) text += "\nThe planned picture: " + idea + ".";
  if (!avoid.empty()) text += " Wrong here: " + base::join(avoid, "; ") + ".";
  if (std::find(STAND_IN_TYPES.begin(), STAND_IN_TYPES.end(), subject_type) != STAND_IN_TYPES.end() && !idea.empty()) {
    std::string setting = shared_setting(queries);
    if (setting.empty()) setting = quoted_or(queries, 3);
    if (setting.empty()) setting = idea;
    return text + " This line is about an idea that can't be filmed as itself. Any real footage of a " + setting +
           " scene is exact: the planned picture is a suggestion, and its details (who, how many, what they're "
           "doing) needn't match. A real picture of the subject itself is exact too. But a viewer hearing the line "
           "has to see why the picture is there: the same place busy with something else (dinner cooking in a "
           "kitchen, under a line about bills) is wrong.";
  }
  if (subject_type == "food" && !idea.empty()) {
    std::string scenes = quoted_or(queries, 3);
    if (scenes.empty()) scenes = idea;
    return text + " This line may be about making or serving the food. Any real footage of " + scenes +
           " is exact, even if the finished dish isn't in it (ingredients, batter, tools, a pan, hands at work); "
           "what a correct shot shows, above, is for the finished dish. Another step of making it (a pour for "
           "\"flip it\") is only close. A clearly different dish is wrong.";
  }
  return text;
}

std::string shared_setting(const std::vector<std::string>& queries) {
  static const base::Regex word("[a-z]{3,}");
  std::vector<std::string> order;  // words in the order first met
  std::map<std::string, int> count;
  for (std::size_t i = 0; i < queries.size() && i < 3; ++i) {
    std::set<std::string> in_this;
    for (const auto& m : word.find_all(base::to_lower(queries[i]))) {
      if (!in_this.insert(m.str()).second) continue;
      if (count[m.str()]++ == 0) order.push_back(m.str());
    }
  }
  std::stable_sort(order.begin(), order.end(),
                   [&](const std::string& a, const std::string& b) { return count[a] > count[b]; });
  std::vector<std::string> shared;
  for (std::size_t i = 0; i < order.size() && i < 2; ++i) {
    if (count[order[i]] >= 2) shared.push_back(order[i]);
  }
  return base::join(shared, " ");
}

}  // namespace kestrio::durvex::matcher
