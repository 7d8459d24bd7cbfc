#include "durvex/fence_era.hpp"

#include <algorithm>
#include <array>
#include <string_view>
#include <vector>

#include "base/regex.hpp"
#include "base/text.hpp"

namespace kestrio::durvex::fence {

namespace {

using base::Regex;

const Regex& bc() {
  static const Regex rx(R"(\b(\d{2,4})\s*(?:BC|BCE|B\.C\.))", Regex::Flags{.case_insensitive = true});
  return rx;
}
const Regex& year() {
  static const Regex rx(
      R"((?<![\d.,/x×-])(1[5-9]\d\d|20[0-4]\d)(?!\d|[.,/]\d|s\b|\s*(?:mm|cm|km|kg|m|ft|px|p\b|[x×]\s*\d)))");
  return rx;
}
const Regex& decade() {
  static const Regex rx(R"(\b(1[5-9]|20)(\d)0s\b)");
  return rx;
}
const Regex& century() {
  static const Regex rx(R"(\b(\d{1,2})(?:st|nd|rd|th)[\s-]+century\b)", Regex::Flags{.case_insensitive = true});
  return rx;
}
const Regex& modern() {
  static const Regex rx(R"(\b(present[- ]day|modern|contemporary|today|current|recent)\b)",
                        Regex::Flags{.case_insensitive = true});
  return rx;
}

struct War {
  std::string_view name;
  int first, last;
};
// Named wars, longest name first (equal lengths keep the table's order), since "world war ii"
// holds "world war i".
const std::vector<War>& wars() {
  static const std::vector<War> table = [] {
    std::vector<War> w = {{"world war i", 1914, 1918},  {"first world war", 1914, 1918}, {"great war", 1914, 1918},
                          {"world war ii", 1939, 1945}, {"world war 2", 1939, 1945},     {"second world war", 1939, 1945},
                          {"ww2", 1939, 1945},          {"wwii", 1939, 1945},            {"ww1", 1914, 1918},
                          {"wwi", 1914, 1918},          {"vietnam war", 1955, 1975},     {"korean war", 1950, 1953},
                          {"gulf war", 1990, 1991},     {"civil war", 1861, 1865},       {"cold war", 1947, 1991}};
    std::stable_sort(w.begin(), w.end(), [](const War& a, const War& b) { return a.name.size() > b.name.size(); });
    return w;
  }();
  return table;
}

}  // namespace

std::optional<std::pair<int, int>> era_range(const std::string& text) {
  const std::string low = base::to_lower(text);
  if (base::strip(low).empty()) return std::nullopt;
  if (const auto m = bc().find(text)) {
    const int n = std::stoi(*m->group(1));
    return std::make_pair(-n, -n);
  }
  std::vector<int> years;
  for (const auto& m : year().find_all(text)) years.push_back(std::stoi(*m.group(1)));
  if (!years.empty()) return std::make_pair(*std::min_element(years.begin(), years.end()), *std::max_element(years.begin(), years.end()));
  if (const auto m = decade().find(text)) {
    const int d = std::stoi(*m->group(1) + *m->group(2) + "0");
    return std::make_pair(d, d + 9);
  }
  if (const auto m = century().find(text)) {
    const int c = std::stoi(*m->group(1));
    return std::make_pair((c - 1) * 100 + 1, c * 100);
  }
  for (const War& w : wars()) {
    if (low.find(w.name) != std::string::npos) return std::make_pair(w.first, w.last);
  }
  if (modern().search(low)) return std::make_pair(2005, 2100);
  return std::nullopt;
}

}  // namespace kestrio::durvex::fence
