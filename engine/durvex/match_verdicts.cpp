#include "durvex/match_verdicts.hpp"

#include <algorithm>
#include <set>
#include <vector>

#include "base/json_text.hpp"
#include "base/text.hpp"
#include "durvex/match_records.hpp"
#include "durvex/match_settings.hpp"

namespace kestrio::base {

using durvex::matcher::Accuracy;

template <>
const RecordSpec<Accuracy>& record_spec<Accuracy>() {
  static const auto spec = RecordSpec<Accuracy>("Accuracy")
                               .ignore_unknown()
                               .field("level", &Accuracy::level, Rule().one_of({"strict", "standard", "loose"}))
                               .field("spec_cards", &Accuracy::spec_cards)
                               .field("prefer_my_clips", &Accuracy::prefer_my_clips)
                               .field("only_my_clips", &Accuracy::only_my_clips);
  return spec;
}

}  // namespace kestrio::base

namespace kestrio::durvex::matcher {

namespace {

// The byte offset `n` code points before `at` (or 0).
std::size_t back_code_points(const std::string& s, std::size_t at, std::size_t n) {
  std::size_t i = at;
  while (n > 0 && i > 0) {
    --i;
    while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
    --n;
  }
  return i;
}

// Runs of at least 3 of a-z and 0-9 in the lower-cased text, without the words that name no make.
std::set<std::string> make_words(const std::string& text) {
  static const base::Regex word("[a-z0-9]{3,}");
  std::set<std::string> out;
  for (const auto& m : word.find_all(base::to_lower(text))) {
    if (!detail::BADGE_SKIP.count(m.str())) out.insert(m.str());
  }
  return out;
}

bool is_one_of(const std::string& v, std::initializer_list<const char*> options) {
  return std::any_of(options.begin(), options.end(), [&](const char* o) { return v == o; });
}

}  // namespace

bool Accuracy::accepts(const Json& match) const {
  const std::string lv = cand_text(match, "level");
  const std::string r = cand_text(match, "reason");
  const bool graded = lv == "exact" || lv == "close";
  if (graded && disqualified(r)) return false;
  if (graded && not_the_person(r)) return false;
  if (lv == "close" && other_figures(r)) return false;
  if (is_one_of(lv, {"exact", "card", "ai"})) return true;
  if (lv == "close") return level == "standard";
  return false;
}

bool not_the_person(const std::string& t) {
  if (t.empty()) return false;
  if (base::to_lower(base::lstrip(t)).starts_with("general footage")) return false;
  static const base::Regex breaks("[.;!?]");
  for (const auto& m : detail::NOT_PERSON().find_all(t)) {
    const std::size_t from = back_code_points(t, m.start(), 40);
    const auto pieces = breaks.split(t.substr(from, m.start() - from));
    if (!detail::NO_SIGN().search(pieces.empty() ? std::string() : pieces.back())) return true;
  }
  return false;
}

bool disqualified(const std::string& reason) {
  if (reason.empty()) return false;
  const std::string t = detail::NOT_FAKE().replace(reason, "");
  if (detail::ON_WRONG_LIST().search(t)) return true;
  return detail::FAKE().search(t) && !detail::SYMBOL().search(t);
}

bool other_figures(const std::string& reason) { return !reason.empty() && detail::OTHER_FIGURES().search(reason); }

bool unconfirmed_person(const std::string& reason) {
  return !reason.empty() && detail::UNCONFIRMED().search(reason);
}

bool other_badge(const std::string& badge, const std::string& subject_text) {
  std::vector<std::string> makes;
  for (const auto& m : detail::MAKE().find_all(subject_text)) makes.push_back(m.group(1).value_or(""));
  const auto got = make_words(badge);
  if (makes.empty() || got.empty()) return false;
  auto known = make_words(base::join(makes, " "));
  known.merge(make_words(subject_text.substr(0, subject_text.find('\n'))));
  return std::none_of(got.begin(), got.end(), [&](const std::string& w) { return known.count(w) > 0; });
}

bool whose_face(const Json& c) {
  const std::string t = base::replace_all(cand_text(c, "title"), "_", " ");
  return cand_text(c, "source") != "my_media" && base::to_lower(t).find("crop") != std::string::npos &&
         detail::BOTH().search(t);
}

bool writing_prop(const Json& c, const std::string& line, bool about) {
  if (about) return false;
  if (is_one_of(cand_text(c, "source"), {"my_media", "pages", "source_page", "pramble"})) return false;
  if (detail::ABOUT_WRITING().search(line)) return false;
  std::string t = cand_text(c, "title");
  if (auto tags = c.find("tags"); tags != c.end() && tags->is_array()) {
    for (const auto& tag : *tags) t += " " + (tag.is_string() ? tag.get<std::string>() : base::json_text(tag));
  }
  if (detail::PROP().search(t)) return true;
  return detail::WRITES().search(t) && detail::PAPER().search(t) && !detail::SCREEN().search(t);
}

namespace {

// The stock result's own words: title, alt text and each tag, joined by spaces.
std::string own_words(const Json& c) {
  std::string t = cand_text(c, "title") + " " + cand_text(c, "alt");
  if (auto tags = c.find("tags"); c.is_object() && tags != c.end() && tags->is_array()) {
    for (const auto& tag : *tags) t += " " + (tag.is_string() ? tag.get<std::string>() : base::json_text(tag));
  }
  return t;
}

}  // namespace

bool rendered(const Json& c) { return detail::RENDER_TAG().search(own_words(c)); }

bool ai_made(const Json& c) { return detail::AI_TAG().search(own_words(c)); }

double window_start(double duration) { return duration > 60 ? base::round_half_even(duration * 0.3, 1) : 0.0; }

}  // namespace kestrio::durvex::matcher
