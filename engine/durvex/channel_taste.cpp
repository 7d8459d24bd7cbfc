#include "durvex/channel_taste.hpp"

#include <algorithm>
#include <set>

#include "base/text.hpp"
#include "durvex/match_records.hpp"
#include "durvex/match_settings.hpp"
#include "durvex/match_verdicts.hpp"

namespace kestrio::durvex::taste {

namespace {

using matcher::cand_text;

std::string text_form(const Json& v) { return v.is_string() ? v.get<std::string>() : base::json_text(v); }

template <class Pred>
bool main_or_title_or_lines(const std::vector<std::string>& main, const std::string& title,
                            const std::vector<std::string>& lines, Pred found) {
  if (!main.empty()) return std::any_of(main.begin(), main.end(), found);
  if (found(title)) return true;
  return std::count_if(lines.begin(), lines.end(), found) >= ABOUT_LINES;
}

}  // namespace

std::string stem(const std::string& w) {
  static const std::pair<const char*, const char*> endings[] = {
      {"ies", "y"}, {"sses", "ss"}, {"ches", "ch"}, {"shes", "sh"}, {"xes", "x"}};
  for (const auto& [end, with] : endings) {
    const std::string e = end;
    if (w.ends_with(e) && w.size() > e.size() + 2) return w.substr(0, w.size() - e.size()) + with;
  }
  if (w.ends_with("s") && !w.ends_with("ss") && !w.ends_with("us") && !w.ends_with("is") && w.size() > 3) {
    return w.substr(0, w.size() - 1);
  }
  return w;
}

std::vector<std::string> words(const std::string& text) {
  static const base::Regex word(R"(\w+)");
  std::vector<std::string> out;
  for (const auto& m : word.find_all(base::replace_all(base::to_lower(text), "_", " "))) out.push_back(stem(m.str()));
  return out;
}

bool names(const std::string& thing, const std::string& text) {
  const auto want = words(thing);
  if (want.empty()) return false;
  const auto got = words(text);
  const std::set<std::string> have(got.begin(), got.end());
  return std::all_of(want.begin(), want.end(), [&](const std::string& w) { return have.count(w) > 0; });
}

std::string shown(const Json& c) {
  std::vector<std::string> items = {cand_text(c, "title")};
  std::string shows;
  if (c.is_object()) {
    if (auto tags = c.find("tags"); tags != c.end() && tags->is_array()) {
      for (const auto& t : *tags) items.push_back(text_form(t));
    }
    if (auto shot = c.find("shot"); shot != c.end() && shot->is_object()) shows = cand_text(*shot, "shows");
  }
  items.push_back(shows);
  return base::join(items, " ");
}

Taste::Taste(const std::vector<std::string>& never, std::string title, std::vector<std::string> lines,
             std::vector<std::string> main)
    : title_(std::move(title)), lines_(std::move(lines)), main_(std::move(main)) {
  for (const auto& name : never) {
    if (!name.empty() && !about(name)) never_.push_back(name);
  }
}

bool Taste::about(const std::string& thing) const {
  return main_or_title_or_lines(main_, title_, lines_, [&](const std::string& t) { return names(thing, t); });
}

bool Taste::about_like(const base::Regex& rx) const {
  return main_or_title_or_lines(main_, title_, lines_, [&](const std::string& t) { return rx.search(t); });
}

std::string Taste::blocked(const Json& c, const std::string& line) const {
  if (never_.empty()) return "";
  const std::string source = cand_text(c, "source");
  if (source == "pages" || source == "source_page" || source == "pramble") return "";
  const std::string text = shown(c);
  for (const auto& name : never_) {
    if (names(name, text) && !names(name, line)) return name;
  }
  return "";
}

std::string Taste::rule(const std::string& line) const {
  std::vector<std::string> left;
  for (const auto& name : never_) {
    if (!names(name, line)) left.push_back(name);
  }
  if (left.empty()) return "";
  return "\nThis channel never shows these, so a picture whose main thing is one of them is wrong: " +
         base::join(left, ", ") + ".";
}

}  // namespace kestrio::durvex::taste

namespace kestrio::durvex::matcher {

bool writing_video(const taste::Taste& taste) { return taste.about_like(detail::WRITING_VIDEO()); }

std::string unwanted_thing(const taste::Taste& taste, bool writing, const Json& c, const std::string& line) {
  if (std::string thing = taste.blocked(c, line); !thing.empty()) return thing;
  return writing_prop(c, line, writing) ? "a writing prop" : "";
}

bool unwanted(const taste::Taste& taste, bool writing, const Json& c, const std::string& line) {
  return !unwanted_thing(taste, writing, c, line).empty();
}

}  // namespace kestrio::durvex::matcher
