#include "durvex/match_score.hpp"

#include <algorithm>

#include "base/regex.hpp"
#include "base/text.hpp"
#include "durvex/fence_person.hpp"
#include "durvex/match_settings.hpp"

namespace kestrio::durvex::matcher {

namespace {

const base::Regex& letters3() {
  static const base::Regex rx("[a-z]{3,}");
  return rx;
}

std::set<std::string> words_of(const base::Regex& rx, const std::string& lowered) {
  std::set<std::string> out;
  for (const auto& m : rx.find_all(lowered)) out.insert(m.str());
  return out;
}

std::string title_spaced(const Json& c) { return base::replace_all(cand_text(c, "title"), "_", " "); }

}  // namespace

std::string stem(const std::string& w) {
  if (w.size() > 3 && w.ends_with("s") && !w.ends_with("ss")) return w.substr(0, w.size() - 1);
  return w;
}

double shows_bonus(const Json& c, const std::vector<std::string>& queries) {
  std::string shows;
  if (auto shot = c.find("shot"); c.is_object() && shot != c.end()) shows = cand_text(*shot, "shows");
  if (cand_text(c, "source") != "my_media" || shows.empty() || queries.empty()) return 0.0;
  std::set<std::string> shot_words;
  for (const auto& w : words_of(letters3(), base::to_lower(shows))) shot_words.insert(stem(w));
  for (const auto& s : STOP) shot_words.erase(s);
  std::map<std::string, int> weight;
  for (const auto& q : queries) {
    for (const auto& w : words_of(letters3(), base::to_lower(q))) {
      if (!STOP.count(w)) ++weight[stem(w)];
    }
  }
  double hits = 0;
  for (const auto& w : shot_words) {
    if (auto it = weight.find(w); it != weight.end()) hits += it->second;
  }
  hits /= static_cast<double>(queries.size());
  return std::min(SHOWS_CAP, SHOWS_WORD * hits);
}

bool moving(const Json& c) { return cand_text(c, "kind") == "video" && cand_text(c, "source") != "source_page"; }

bool is_graphic(const Json& c) {
  const std::string t = title_spaced(c);
  if (CARTOON_WORDS().search(t)) return true;
  if (cand_text(c, "kind") != "image") return false;
  std::string url = cand_text(c, "url");
  if (url.empty()) url = cand_text(c, "preview_url");
  url = base::to_lower(url);
  url = url.substr(0, url.find('?'));
  static const base::Regex vector_file(R"(\.(svg|gif)\b)");
  static const base::Regex png(R"(\.png$)");
  if (vector_file.search(url) || (cand_text(c, "source") == "wikimedia" && png.search(url))) return true;
  return GRAPHIC_WORDS().search(t);
}

bool modern_era(const std::string& era) {
  static const base::Regex modern(R"(present|today|modern|contemporary|current|20[12]\d)");
  const std::string e = base::to_lower(era);
  return e.empty() || modern.search(e);
}

int tier(const Json& c, const BeatQueries* d, bool modern) {
  if (!d || (d->shot != "broll" && d->shot != "source") || !d->person.empty()) return 0;
  const std::string source = cand_text(c, "source");
  if (source == "pages") return 0;
  if (cand_text(c, "kind") == "video") {
    if (is_graphic(c) && !d->still_ok) return 2;
    if (ARCHIVES.count(source) && modern && !d->historical) return 1;
    return cand_number(c, "score") >= VIDEO_FLOOR ? 0 : 1;
  }
  return is_graphic(c) && !d->still_ok ? 2 : 1;
}

double direction_adjust(const Json& c, const BeatQueries& d, bool modern) {
  const std::string shot = d.shot == "specific" ? "specific" : "broll";
  const std::string row = shot == "broll" && (d.historical || !modern) ? "historical" : shot;
  const std::string source = cand_text(c, "source");
  double adj = source_weight(row, source);
  const bool video = cand_text(c, "kind") == "video";
  if (shot == "broll") {
    if (is_graphic(c) && !d.still_ok) {
      adj -= GRAPHIC_PENALTY;
    } else if (video) {
      adj += BROLL_VIDEO_BONUS;
    }
  } else if (video) {
    adj += VIDEO_BONUS;
  }
  if (!d.person.empty()) {
    if (fence::shows_person(c, d.person)) {
      adj += PERSON_PHOTO_BONUS;
    } else if (fence::STOCK.count(source) || cand_text(c, "license") == "ai-generated") {
      adj -= PERSON_STOCK_PENALTY;
    }
  }
  static const base::Regex word("[a-z][a-z0-9-]{3,}");
  const std::string title = base::to_lower(title_spaced(c));
  std::vector<std::string> asked = d.queries;
  asked.push_back(d.idea);
  const auto wanted = words_of(word, base::to_lower(base::join(asked, " ")));
  for (const auto& item : d.avoid) {
    std::vector<std::string> words;
    for (const auto& m : word.find_all(base::to_lower(item))) {
      if (!STOP.count(m.str()) && !wanted.count(m.str())) words.push_back(m.str());
    }
    if (words.empty()) continue;
    // The words hold only letters, digits and hyphens; a hyphen needs no escape outside a class.
    if (base::Regex("\\b(?:" + base::join(words, "|") + ")").search(title)) return adj - AVOID_PENALTY;
  }
  return adj;
}

std::string look_key(const Json& c) {
  static const base::Regex runs(R"([\d_()\-]+)");
  const auto words = base::split_whitespace(runs.replace(base::to_lower(cand_text(c, "title")), " "));
  std::vector<std::string> first(words.begin(), words.begin() + std::min<std::size_t>(words.size(), 6));
  return base::join(first, " ");
}

Entities entities(const std::vector<std::string>& texts) {
  Entities out;
  for (const auto& text : texts) {
    for (const auto& m : NUMBERED().find_all(text)) {
      out.numbered[base::to_lower(*m.group(1))].insert(base::to_lower(*m.group(2)));
    }
    for (const auto& m : NAME().find_all(text)) {
      const std::string whole = base::to_lower(m.str());
      static const base::Regex first_word(R"(^\S+)");
      const auto first = first_word.find(whole);
      if (first && STOP.count(first->str())) continue;
      out.names.insert(whole);
    }
  }
  return out;
}

double title_adjust(const std::string& title, const Entities& ents) {
  const std::string t = base::to_lower(title);
  double adj = 0;
  for (const auto& m : NUMBERED().find_all(title)) {
    auto want = ents.numbered.find(base::to_lower(*m.group(1)));
    if (want == ents.numbered.end() || want->second.empty()) continue;
    adj += want->second.count(base::to_lower(*m.group(2))) ? 0.025 : -0.03;
  }
  for (const auto& name : ents.names) {
    if (t.find(name) != std::string::npos) adj += 0.012;
  }
  return std::max(-0.05, std::min(0.04, adj));
}

std::set<std::string> named_racing(const std::string& text) {
  const std::string t = base::to_lower(text);
  std::set<std::string> out;
  const auto& patterns = detail::racing_patterns();
  for (std::size_t i = 0; i < patterns.size(); ++i) {
    if (patterns[i].search(t)) out.insert(RACING_WORDS[i].first);
  }
  return out;
}

}  // namespace kestrio::durvex::matcher
