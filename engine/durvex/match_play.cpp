// The last word on whether a chosen shot may play under its beat, the channel's dislikes as the
// planners ask them, and the project's record of footage a check once saw a child in.
#include <filesystem>

#include "base/atomic_file.hpp"
#include "durvex/channel_taste.hpp"
#include "durvex/fence_person.hpp"
#include "durvex/match_search.hpp"
#include "durvex/match_util.hpp"
#include "durvex/no_children.hpp"
#include "durvex/taste.hpp"
#include "base/text.hpp"

namespace kestrio::durvex::matcher {

namespace fs = std::filesystem;
using util::text_at;

namespace {

constexpr const char* CHILD_FILE = "no_children.json";

// The check's verdict, "" when the candidate was not checked or the check gave none.
std::string verdict_of(const Json& c) {
  if (!c.is_object() || !c.contains("check") || !c["check"].is_object()) return "";
  return text_at(c["check"], "verdict");
}

// The check's tags, or an empty object.
Json check_tags(const Json& check) {
  return check.contains("tags") && check["tags"].is_object() ? check["tags"] : Json::object();
}

// What the shot shows by the check's tags: shows, subject, each thing and people.
std::vector<std::string> shown_parts(const Json& tags) {
  std::vector<std::string> parts = {text_at(tags, "shows"), text_at(tags, "subject")};
  if (tags.contains("things") && tags["things"].is_array()) {
    for (const Json& t : tags["things"]) parts.push_back(t.is_string() ? t.get<std::string>() : t.dump());
  }
  parts.push_back(text_at(tags, "people"));
  return parts;
}

void mark_wrong(Json& check, const std::string& why) {
  check["verdict"] = "wrong";
  check["reason"] = base::cut_code_points(why, 200);
}

}  // namespace

std::string outside_fence(const std::string& text, const std::string& beat_text, const std::vector<std::string>& never) {
  const auto halves = [](const std::string& term) { return base::split(term, " or "); };
  std::vector<std::string> named;
  for (const std::string& term : never) {
    for (const std::string& half : halves(term)) {
      if (!base::strip(half).empty() && taste::names(base::strip(half), text)) {
        named.push_back(term);
        break;
      }
    }
  }
  if (named.empty()) return "";
  for (const std::string& term : named) {
    for (const std::string& half : halves(term)) {
      if (!base::strip(half).empty() && taste::names(base::strip(half), beat_text)) return "";  // the line lets it in
    }
  }
  return named.front();
}

void Matcher::fence_check(Json& c, const std::string& beat_text) const {
  if (!c.is_object() || !c.contains("check") || !c["check"].is_object() || c["check"].empty()) return;
  Json& check = c["check"];
  const Json tags = check_tags(check);
  const std::vector<std::string> shows = shown_parts(tags);
  const std::string reason = text_at(check, "reason");
  std::vector<std::string> saw_parts = shows;
  saw_parts.push_back(reason);
  const std::string saw = base::join(saw_parts, " ");

  if (text_at(check, "verdict") != "wrong" && no_children::mentions(saw)) {
    if (no_children::BAD_SCENE().search(saw) || !no_children::kid_line(beat_text) || no_children::in_verdict(reason)) {
      mark_wrong(check, "shows a child (no children in videos)");
      return;
    }
  }

  if (!kb || text_at(check, "verdict") == "wrong") return;
  std::string term;
  try {
    const std::vector<std::string> never = kb->never();
    if (never.empty()) return;
    term = outside_fence(base::join(shows, " "), beat_text, never);
  } catch (const std::exception&) {
    term.clear();  // a knowledgebase that can't tell keeps the verdict
  }
  if (!term.empty()) mark_wrong(check, "shows " + term + ", outside the " + kb_niche + " niche");
}

void Matcher::facts_check(Json& c, const std::optional<BeatQueries>& d) const {
  if (!d || !c.is_object() || !c.contains("check") || !c["check"].is_object()) return;
  Json& check = c["check"];
  const std::string verdict = text_at(check, "verdict");
  if (verdict == "wrong") return;
  std::string why;
  if (!d->person.empty() && verdict != "right" && fence::stand_in(c, d->person)) why = "a stock person, not " + d->person;
  if (why.empty()) return;
  mark_wrong(check, why);
  c["fence"] = why;
}

bool Matcher::usable(const Json& c, const Pick& pick) {
  const std::string v = verdict_of(c);
  if (v == "wrong") return false;
  const std::optional<BeatQueries> d = detail::dir(pick.direction);
  if (!shot_reason(c, d, pick.text).empty()) return false;
  if (!unwanted(c, pick.text).empty()) return false;
  // A local file is never refused for the fence: it is the customer's own or already chosen.
  if (util::set_at(c, "fence") && !util::set_at(c, "local_path")) return false;
  if (!d) return true;
  if (!d->person.empty() && v != "right" && fence::stand_in(c, d->person)) return false;
  if (d->shot != "specific" && v.empty() && tier(c, &*d, modern()) == 2) return false;
  return true;
}

std::string Matcher::unwanted(const Json& c, const std::string& line) {
  const taste::Taste& liked = video_taste();
  return unwanted_thing(liked, writing_video(liked), c, line);
}

std::set<std::string> Matcher::child_flags() {
  std::set<std::string> out;
  try {
    const auto text = base::read_file(project.dir() / "cache" / CHILD_FILE);
    if (!text) return out;
    const Json keys = Json::parse(*text);
    if (!keys.is_array()) return out;
    for (const Json& k : keys)
      if (k.is_string()) out.insert(k.get<std::string>());
  } catch (const std::exception&) {
    out.clear();  // an unreadable store counts as no flags
  }
  return out;
}

void Matcher::flag_child(const Json& c) {
  try {
    std::lock_guard hold(lock);
    std::set<std::string> keys = child_flags();
    keys.insert(cand_key(c));
    fs::create_directories(project.dir() / "cache");
    base::write_atomic(project.dir() / "cache" / CHILD_FILE, Json(keys).dump());
  } catch (const std::exception&) {
    // The flag then lasts only as long as this build's verdicts; the build goes on.
  }
}

}  // namespace kestrio::durvex::matcher
